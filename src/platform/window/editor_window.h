#pragma once

// The editor window as the resident program sees it: the program's event loop, which its
// handlers run on, and window "main" with its page, whose calls come in here and to which
// the program's events go out. The real one is the resident program's proxy for the editor
// process (resident_shell.h); HeadlessShell (window_headless.h) is the tests'.

#include <functional>
#include <string>

#include "platform/window/shell_call.h"
#include "platform/window/shell_loop.h"

namespace corvanel::platform {

class EditorWindow : public ShellLoop, public ShellEvents {
public:
    // Window "main". Loop thread only.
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
    // The page holds edits the program refused to save, told in `sentence` (empty: it holds
    // none): until it is told otherwise, the window asks before it closes, showing the
    // sentence, and is kept while hidden, however long. Loop thread only.
    virtual void hold_unsaved_edits(std::string sentence) = 0;
    // The sentence of the edits not saved the page holds, as last told; empty: none. Loop
    // thread only.
    virtual std::string unsaved_edits() const = 0;
    // The user asked to quit. While the page holds edits the program refused to save, the
    // window is shown and asks first, naming them: `quit` runs (on the loop thread) once the
    // user says to quit and lose them, and never when they keep editing. Without such edits,
    // or without a window to ask in, `quit` runs at once. Loop thread only.
    virtual void quit_after_asking(std::function<void()> quit) = 0;

    // ShellEvents::emit: any thread; delivered to the page on the loop thread, dropped
    // while no page of the program's own is loaded.
};

}  // namespace corvanel::platform
