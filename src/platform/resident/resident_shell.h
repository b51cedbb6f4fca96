#pragma once

// The resident program's event loop and its editor window. The loop is a plain GLib main
// loop: the resident program loads neither GTK nor a web engine. The editor window is a
// process of its own (the program file `editor_program`), started when window "main" is
// shown and none runs, and told to quit a while after it was hidden, unless its page holds
// edits the program refused to save (it is kept as long as they are). The two speak over a
// private socket pair (platform/window/editor_channel.h): the page's calls come in and are handled
// here, their replies and the program's events go out, and the file dialogs are shown by
// the editor process.
//
// The loop never waits on the editor: what goes out is queued and written when the socket
// takes it. An editor that leaves it unread too long (stopped, hung) is killed and counts as
// gone; one told to quit no longer counts as the window (the next "show" starts a fresh one)
// and is killed when it is still there after a grace; one that can't start or ends at once
// is logged and the user told. One that ends with its display (or finds none), or ends in
// any way while the display is known to be away, hasn't failed: a window that was shown then is shown again once the display is back, and the
// user is told so once. An editor ends with the program that started it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/resident/desktop_notices.h"
#include "platform/window/file_picker.h"
#include "platform/window/editor_window.h"

namespace corvanel::platform {

struct ResidentShellOptions {
    std::filesystem::path editor_program;
    // How long a hidden editor process is kept before it is ended. What its page does while
    // hidden (live keys it redraws, saves) doesn't hold it.
    std::chrono::milliseconds release_after{std::chrono::seconds(60)};
    // How long an editor may leave what it was sent unread before it counts as stopped and
    // is ended, and how much may wait for it unsent: past that, a frame is refused (a reply
    // is answered with a sentence instead), unless nothing waits, when it goes whole.
    std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
    std::size_t queue_cap = 64u << 20;
    // How long an editor told to quit may take before it is killed.
    std::chrono::milliseconds quit_grace{std::chrono::seconds(5)};
    // An editor that ends by itself this soon after its start couldn't open.
    std::chrono::milliseconds start_window{std::chrono::seconds(10)};
    // One line for each event worth a line in the log.
    std::function<void(const std::string&)> log;
    // Where the user is told that the editor couldn't open, or that it comes back with the
    // display; none: the log only.
    std::shared_ptr<DesktopNotices> notices;
    // Takes the call to make whenever the display is there again after it went away (from
    // any thread; the call doesn't wait). None: a window that went with its display comes
    // back only when it is shown again.
    std::function<void(std::function<void()>)> watch_display_back;
    // Whether the display is known to be away now (asked on the loop; must not wait). An
    // editor that ends by itself meanwhile ended with its display, whatever its exit code:
    // one whose display went while it was still starting may not have been able to say so.
    // None: only the editor's own exit code tells.
    std::function<bool()> display_lost;
};

class ResidentShell : public EditorWindow {
public:
    // The file dialogs, shown by the editor process (which is open whenever the page asks).
    virtual std::shared_ptr<FilePicker> picker() = 0;
    // Whether an editor process runs now and is this shell's window. Loop thread only.
    virtual bool editor_running() const = 0;
    // The process id of the editor that is the window now; none without one. Loop thread only.
    virtual std::optional<int> editor_pid() const = 0;
};

// Made on the thread that will run the loop.
std::shared_ptr<ResidentShell> make_resident_shell(ResidentShellOptions options);

// The editor process's program file beside the running program's own.
std::filesystem::path editor_program_beside_this_one();

}  // namespace corvanel::platform
