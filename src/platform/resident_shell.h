#pragma once

// The resident program's event loop and its editor window. The loop is a plain GLib main
// loop: the resident program loads neither GTK nor a web engine. The editor window is a
// process of its own (the program file `editor_program`), started the first time window
// "main" is shown and ended again a while after it was hidden, once no call of its page is
// under way. The two speak over a private socket pair (platform/editor_channel.h): the
// page's calls come in and are handled here, their replies and the program's events go
// out, and the file dialogs are shown by the editor process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_picker.h"
#include "platform/window_shell.h"

namespace corvanel::platform {

struct ResidentShellOptions {
    std::filesystem::path editor_program;
    // How long a hidden editor process is kept before it is ended.
    std::chrono::milliseconds release_after{std::chrono::seconds(60)};
    // How long the page must have been quiet (no call under way or just made, such as a save
    // started while closing) before its process is ended.
    std::chrono::milliseconds quiet_before_release{std::chrono::seconds(5)};
    // One line for each event worth a line in the log.
    std::function<void(const std::string&)> log;
};

class ResidentShell : public WindowShell {
public:
    // The file dialogs, shown by the editor process (which is open whenever the page asks).
    virtual std::shared_ptr<FilePicker> picker() = 0;
    // Whether an editor process runs now. Loop thread only.
    virtual bool editor_running() const = 0;
};

// Made on the thread that will run the loop.
std::shared_ptr<ResidentShell> make_resident_shell(ResidentShellOptions options);

// The editor process's program file beside the running program's own.
std::filesystem::path editor_program_beside_this_one();

}  // namespace corvanel::platform
