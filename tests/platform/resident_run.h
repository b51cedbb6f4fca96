#pragma once

// The resident shell under test: its options with what it logs and tells the user kept, and
// its loop run until a condition holds.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/resident/resident_shell.h"

namespace corvanel::platform::testing {

// Options for a shell that starts `program`, keeping every log line and every notice.
struct RecordedShell {
    explicit RecordedShell(std::filesystem::path program) {
        options.editor_program = std::move(program);
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines += line + "\n";
        };
        options.notices = notices;
    }
    RecordedShell(const RecordedShell&) = delete;
    RecordedShell& operator=(const RecordedShell&) = delete;

    std::string log() {
        std::lock_guard lock(mutex);
        return lines;
    }

    ResidentShellOptions options;
    std::shared_ptr<RecordedNotices> notices = std::make_shared<RecordedNotices>();
    std::mutex mutex;
    std::string lines;
};

// Runs what the watch threads posted and the loop didn't get to, while what it refers to lives.
inline void drain_posts() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the shell's loop until `done` holds (asked on the loop every 10 ms) or `limit` has
// passed; whether it held.
inline bool run_until(ResidentShell& shell, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::atomic<bool> stop{false};
    std::atomic<bool> held{false};
    std::thread watch([&] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stop && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)shell.post([&] {
                if (!held && done()) {
                    held = true;
                    shell.quit(0);
                }
            });
        }
        shell.quit(1);
    });
    (void)shell.run();
    stop = true;
    watch.join();
    drain_posts();
    return held;
}

}  // namespace corvanel::platform::testing
