#pragma once

// Tasks for the thread that runs GLib's default main context (the resident program's loop
// and the editor window's GTK loop alike), and the state both loops keep about ending.

#include <atomic>
#include <functional>
#include <thread>

namespace corvanel::platform {

// Runs `task` once on that thread, later, at GLib priority `priority`; any thread.
void post_to_glib_loop(std::function<void()> task, int priority);

// Whether the loop was asked to end and with what code, whether it has ended, and which
// thread runs it (the thread that made it).
class GlibLoopState {
public:
    GlibLoopState() : loop_thread_(std::this_thread::get_id()) {}

    // Asks for the end with `code` (the first code asked for counts) and has `end_loop`
    // run on the loop; false once the loop has ended.
    bool quit(int code, std::function<void()> end_loop);
    // Runs `task` on the loop, later; false once the loop has ended.
    bool post(std::function<void()> task);
    bool on_loop_thread() const { return loop_thread_ == std::this_thread::get_id(); }
    bool quit_requested() const { return requested_.load(); }
    // Marks the loop ended and gives the code to end with.
    int ended() {
        ended_.store(true);
        return code_.load();
    }

private:
    const std::thread::id loop_thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> requested_{false};
    std::atomic<int> code_{0};
};

}  // namespace corvanel::platform
