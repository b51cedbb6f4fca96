#pragma once

// The window shell: the event loop the program's handlers run on, the editor window
// "main" with its web page, and the bridge that carries the page's calls in and the
// program's events out.
//
// The real shell is GTK 3 with WebKitGTK (platform/gtk/window_gtk.h); HeadlessShell
// (window_headless.h) is a task-queue loop for tests that records what the page is sent.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/window/shell_call.h"

namespace corvanel::platform {

class WindowShell : public ShellEvents {
public:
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

    // The editor window "main". Loop thread only.
    // Un-minimises it, shows it and gives it the keyboard focus.
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual bool main_visible() const = 0;

    // Takes every call the page makes, on the loop thread. A call it doesn't know (it
    // returns false) is answered "Command {} not found"; without a handler every call is.
    virtual void set_call_handler(ShellCallHandler handler) = 0;
    // Runs on the loop thread when the user asks to close window "main"; the window is
    // never closed, only hidden (after the handler has run).
    virtual void set_close_requested(std::function<void()> handler) = 0;

    // ShellEvents::emit: any thread; delivered to the page on the loop thread, dropped
    // while no page of the program's own is loaded.
};

// One file of the page, unpacked.
struct ShellAsset {
    std::string bytes;
    std::string content_type;
};

// What the real shell is made from.
struct WindowShellOptions {
    // The page's files by path ("/index.html", "/assets/x.js"); none for a path it lacks.
    std::function<std::optional<ShellAsset>(std::string_view path)> assets;
    // The content-security policy sent with every file of the page.
    std::string content_security_policy;
    // Shown on the window's title bar.
    std::string title = "Corvanel";
    // When set, every message the page sends goes here as it came, with the function that
    // gives the page its reply message (callable once, from any thread), instead of being
    // read and handed to the call handler: the editor process carries the messages to the
    // resident program, which reads and answers them.
    std::function<void(std::string message, std::function<void(std::string reply_text)> reply)> relay;
};

// The URI scheme the page is served from and its one host: the page is "corvanel://app/".
inline constexpr std::string_view kShellScheme = "corvanel";
inline constexpr std::string_view kShellOrigin = "corvanel://app";

// True for an address of the program's own page: the scheme and host above.
bool is_own_page_uri(std::string_view uri);

}  // namespace corvanel::platform
