#pragma once

// The whole program: start-up, the decks with every service they use, the window and the
// notification-area icon, and quitting.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/environment.h"
#include "platform/base/fonts.h"
#include "platform/hid/hid.h"
#include "platform/base/known_folders.h"
#include "platform/base/quit_signals.h"
#include "platform/session/session_state.h"
#include "platform/window/file_picker.h"
#include "platform/window/shell_call.h"
#include "platform/tray/tray.h"
#include "platform/window/editor_window.h"

namespace corvanel::core {
class Shared;
}

namespace corvanel::app {

// The operating-system services the program runs on; main builds the real ones.
struct ProgramServices {
    std::shared_ptr<const platform::KnownFolders> folders;
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<const platform::FontCatalog> fonts;
    std::shared_ptr<platform::HidBackend> hid;  // the decks plugged into this computer
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::IdleTimeSource> idle;
    std::shared_ptr<platform::LockStateSource> lock;
    std::shared_ptr<platform::QuitSignals> quit;
    // The editor window and the program's event loop, made on the thread that calls
    // run_program (its loop thread).
    std::shared_ptr<platform::EditorWindow> shell;
    // Makes the notification-area icon; `state_folder` is the program's state folder, and
    // `write_away` writes the icon's files away from the loop thread.
    std::function<tl::expected<std::unique_ptr<platform::Tray>, std::string>(
        const std::filesystem::path& state_folder, const platform::WriteAway& write_away)>
        make_tray;
    // The command line, the program path first.
    std::vector<std::string> arguments;
    // The editor's file and folder dialogs; null answers every dialog with a sentence.
    std::shared_ptr<platform::FilePicker> picker;
    // Calls its argument whenever the system time is set (platform::watch_system_time_sets);
    // none in tests.
    std::function<bool(std::function<void()>)> watch_time_sets;
};

// The argument that starts the program without showing the editor window; matched whole
// and in this case only.
inline constexpr std::string_view kTrayArgument = "--tray";

// True when an argument (the program path included) is exactly "--tray".
bool starts_in_tray(const std::vector<std::string>& arguments);

// Names the deck models to simulate beside the real decks, as a comma-separated list of
// model ids (see devices/sim/simulated_decks.h). Unset or empty: no simulated deck.
inline constexpr const char* kSimulatedDecksVariable = "CORVANEL_SIMULATED_DECKS";

// Starts up, shows the editor window unless "--tray" was given, and runs the window
// shell's event loop until the menu's Quit (or SIGINT, SIGTERM or SIGHUP, which take the
// same path) ends it: every deck is cleared and dark before it returns. The signals are
// answered from the moment this is called: one that the loop hasn't taken a second later (a
// start held by a disk or a folder that doesn't answer) ends the process where it stands,
// once the decks it had started are dark (exit code 0; 1 when they didn't go dark in time). From the first request to quit on, the process is ended with exit
// code 1 when it is still there 20 s later, or at a second quit signal, also once this has
// returned. Gives the exit code: 0, or 1 when start-up failed (its sentence then goes to
// standard error).
int run_program(const ProgramServices& services);

}  // namespace corvanel::app
