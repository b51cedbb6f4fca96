#include "log/log.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/base/files.h"

namespace corvanel::log {

namespace fs = std::filesystem;

namespace {

struct LogState {
    std::mutex lock;  // the log lock; nothing else is taken while it is held
    std::optional<fs::path> folder;
    std::atomic<std::shared_ptr<platform::Clock>> clock;
};

LogState& state() {
    // Kept for the life of the process, never destroyed: every thread logs, also those that
    // are never joined and still run while the process ends.
    static auto& s = *new LogState;
    return s;
}

platform::Clock::WallPoint now() {
    if (auto clock = state().clock.load()) return clock->wall_now();
    return platform::system_clock().wall_now();
}

// The older logs keep what the current one held: each is the user's alone, also one an
// earlier version left open to the group.
void rotate(const fs::path& folder) {
    std::error_code ignored;
    fs::rename(folder / "corvanel.1.log", folder / "corvanel.2.log", ignored);
    fs::rename(folder / "corvanel.log", folder / "corvanel.1.log", ignored);
    (void)platform::close_own_file(folder / "corvanel.1.log");
    (void)platform::close_own_file(folder / "corvanel.2.log");
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view text) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}Z {}\n", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(), text);
}

std::function<void(std::string_view)> unexpected_error_logger(std::string doing) {
    return [doing = std::move(doing)](std::string_view what) {
        write_log_line(fmt::format("{} stopped on an unexpected error: {}", doing, what));
    };
}

void write_log_line(std::string_view text) {
    try {
        const std::string line = format_log_line(now(), text);
        LogState& s = state();
        std::lock_guard guard(s.lock);
        if (!s.folder) return;
        const fs::path current = *s.folder / "corvanel.log";
        std::error_code size_error;
        const auto size = fs::file_size(current, size_error);
        if (!size_error && size > kLogRotateAbove) rotate(*s.folder);
        (void)platform::append_to_file(current, line);
    } catch (...) {
        // Out of memory while formatting: the line is lost, as any other failed line.
    }
}

void set_log_folder(fs::path folder) {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.folder = std::move(folder);
}

void set_log_clock(std::shared_ptr<platform::Clock> clock) {
    state().clock.store(std::move(clock));
}

}  // namespace corvanel::log
