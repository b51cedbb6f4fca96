#pragma once

// The editor process's window shell: the GTK event loop, the editor window "main" with its
// web page, and the bridge that carries the page's messages out and the program's events
// in. The resident program sees the window through EditorWindow (editor_window.h) instead.
//
// The real shell is GTK 3 with WebKitGTK (platform/gtk/window_gtk.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/shell_call.h"
#include "platform/window/shell_loop.h"

namespace corvanel::platform {

class WindowShell : public ShellLoop, public ShellEvents {
public:
    // The editor window "main". Loop thread only.
    // Un-minimises it, shows it and gives it the keyboard focus.
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual bool main_visible() const = 0;

    // Runs on the loop thread when the user asks to close window "main"; the window is
    // never closed, only hidden (after the handler has run).
    virtual void set_close_requested(std::function<void()> handler) = 0;
    // While `sentence` isn't empty (the page holds edits the program refused to save, told
    // so), a close asks the user first, showing it; only a close the user confirms runs the
    // handler and hides the window. Loop thread only.
    virtual void ask_before_close(std::string sentence) = 0;
    // The user asked the program to quit while the page holds edits it refused to save, told
    // in `sentence`: the window is shown and asks whether to quit and lose them. `quit` runs
    // on the loop thread when the user says so; "Keep editing" ends the question and nothing
    // else. Asked again while it shows, the question comes to the front. Loop thread only.
    virtual void ask_before_quit(std::string sentence, std::function<void()> quit) = 0;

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
    // Every message the page sends goes here as it came, with the function that gives the
    // page its reply message (callable once, from any thread): the editor process carries
    // the messages to the resident program, which reads and answers them. Without it, every
    // call is answered "Command {} not found".
    std::function<void(std::string message, std::function<void(std::string reply_text)> reply)> relay;
};

// The URI scheme the page is served from and its one host: the page is "corvanel://app/".
inline constexpr std::string_view kShellScheme = "corvanel";
inline constexpr std::string_view kShellOrigin = "corvanel://app";

// True for an address of the program's own page: the scheme and host above.
bool is_own_page_uri(std::string_view uri);

}  // namespace corvanel::platform
