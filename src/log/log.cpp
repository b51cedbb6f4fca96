#include "log/log.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/base/job_threads.h"

namespace corvanel::log {

namespace fs = std::filesystem;

namespace {

// What a line waiting for the writer costs beside its bytes: the job that carries it.
constexpr std::size_t kJobCost = 128;

// One thread, in order, that waits for lines without waking when there are none.
platform::JobThreads::Settings writer_settings() {
    platform::JobThreads::Settings settings;
    settings.name = "log";
    settings.keep_idle = true;
    return settings;
}

struct LogState {
    // Guards what follows. It is only ever held to hand a job to the writer or to count one
    // done, never across a wait on the disk; nothing but the writer's queue is taken under it.
    std::mutex lock;
    std::condition_variable finished_changed;
    std::shared_ptr<const fs::path> folder;
    std::uint64_t posted = 0;    // jobs the writer took
    std::uint64_t finished = 0;  // of those, the jobs it has done
    std::size_t waiting_bytes = 0;
    std::uint64_t dropped = 0;  // lines dropped since the last line telling of them
    // The one thread that touches the log's files, in the order the lines came.
    platform::JobThreads writer{writer_settings()};
    std::atomic<std::shared_ptr<platform::Clock>> clock;
    std::atomic<std::shared_ptr<platform::LogFiles>> files;
};

LogState& state() {
    // Kept for the life of the process, never destroyed: every thread logs, also those that
    // are never joined and still run while the process ends, and the writer with them.
    static auto& s = *new LogState;
    return s;
}

platform::Clock::WallPoint now() {
    if (auto clock = state().clock.load()) return clock->wall_now();
    return platform::system_clock().wall_now();
}

std::shared_ptr<platform::LogFiles> files() {
    if (auto files = state().files.load()) return files;
    return platform::system_log_files();
}

// The older logs keep what the current one held: each is the user's alone, also one an
// earlier version left open to the group.
void rotate(platform::LogFiles& files, const fs::path& folder) {
    files.rename(folder / "corvanel.1.log", folder / "corvanel.2.log");
    files.rename(folder / "corvanel.log", folder / "corvanel.1.log");
    files.close_own(folder / "corvanel.1.log");
    files.close_own(folder / "corvanel.2.log");
}

// On the writer: appends one whole line to the current log, rotating it first when it has
// grown past its size.
void write_line(const fs::path& folder, std::string_view line) {
    const auto log_files = files();
    const fs::path current = folder / "corvanel.log";
    if (const auto size = log_files->size(current); size && *size > kLogRotateAbove) rotate(*log_files, folder);
    log_files->append(current, line);
}

std::string dropped_line(std::uint64_t dropped) {
    return format_log_line(now(), dropped == 1 ? std::string("1 log line was dropped: writing the log didn't keep up")
                                               : fmt::format("{} log lines were dropped: writing the log didn't keep up",
                                                             dropped));
}

void finish_job(LogState& s, std::size_t cost);

// Hands `work` to the writer, with `s.lock` held; false when it wasn't taken (no thread
// could be had). What the writer is handed is counted until it is done.
bool post(LogState& s, std::size_t cost, std::function<void()> work) {
    const auto posted = s.writer.post([&s, cost, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Out of memory on the way to the disk: the line is lost, as any other failed line.
        }
        finish_job(s, cost);
    });
    if (posted != platform::Posted::taken) return false;
    ++s.posted;
    s.waiting_bytes += cost;
    return true;
}

// Queues the line telling how many lines were dropped, with `s.lock` held, where they would
// have been written.
void post_dropped_line(LogState& s) {
    if (!s.dropped || !s.folder) return;
    std::string line = dropped_line(s.dropped);
    const std::size_t cost = line.size() + kJobCost;
    if (post(s, cost, [folder = s.folder, line = std::move(line)] { write_line(*folder, line); })) s.dropped = 0;
}

// On the writer, as each job ends. Lines dropped while this job was the last one waiting came
// after it: once it is done, the writer has got on, and says so before any later line.
void finish_job(LogState& s, std::size_t cost) {
    std::uint64_t dropped = 0;
    std::shared_ptr<const fs::path> folder;
    {
        std::lock_guard guard(s.lock);
        s.waiting_bytes -= cost;
        if (s.posted == s.finished + 1 && s.folder) {
            std::swap(dropped, s.dropped);
            folder = s.folder;
        }
    }
    if (dropped) {
        try {
            write_line(*folder, dropped_line(dropped));
        } catch (...) {
            // As any other failed line.
        }
    }
    {
        std::lock_guard guard(s.lock);
        ++s.finished;
    }
    s.finished_changed.notify_all();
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
        std::string line = format_log_line(now(), text);
        LogState& s = state();
        std::lock_guard guard(s.lock);
        if (!s.folder) return;
        const std::size_t cost = line.size() + kJobCost;
        // An empty queue takes any line, so that a long one is never refused for its length alone.
        if (s.waiting_bytes > 0 && s.waiting_bytes + cost > kLogWaitingBytes) {
            ++s.dropped;
            return;
        }
        post_dropped_line(s);
        if (!post(s, cost, [folder = s.folder, line = std::move(line)] { write_line(*folder, line); })) ++s.dropped;
    } catch (...) {
        // Out of memory while formatting: the line is lost, as any other failed line.
    }
}

bool flush_log(std::chrono::milliseconds limit) {
    LogState& s = state();
    std::unique_lock lock(s.lock);
    post_dropped_line(s);
    const auto until = s.posted;
    return s.finished_changed.wait_for(lock, limit, [&] { return s.finished >= until; });
}

void set_log_folder(fs::path folder) {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.folder = std::make_shared<const fs::path>(std::move(folder));
    // What an earlier run or version left there is the user's alone from the start, the
    // older logs as the current one, not only once the log next rotates.
    (void)post(s, kJobCost, [folder = s.folder] {
        const auto log_files = files();
        for (const char* name : {"corvanel.log", "corvanel.1.log", "corvanel.2.log"}) log_files->close_own(*folder / name);
    });
}

void set_log_clock(std::shared_ptr<platform::Clock> clock) {
    state().clock.store(std::move(clock));
}

void set_log_files(std::shared_ptr<platform::LogFiles> files) {
    state().files.store(std::move(files));
}

}  // namespace corvanel::log
