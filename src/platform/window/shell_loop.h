#pragma once

// The event loop a window's handlers run on: the editor process's GTK loop (WindowShell)
// and the resident program's GLib loop, from which it drives its editor window
// (EditorWindow).

#include <functional>

namespace corvanel::platform {

class ShellLoop {
public:
    virtual ~ShellLoop() = default;
    // Runs the event loop on the calling thread, which becomes the loop thread, until
    // `quit` is called; gives the code `quit` was given.
    virtual int run() = 0;
    // Asks the loop to end with `code`; any thread. False when the loop can't be reached.
    virtual bool quit(int code) = 0;
    // Runs `task` on the loop thread, later; any thread. False when refused (the loop has
    // ended), in which case `task` never runs.
    virtual bool post(std::function<void()> task) = 0;
    // True on the loop thread (before `run`, on the thread that made the shell).
    virtual bool on_loop_thread() const = 0;
};

}  // namespace corvanel::platform
