#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/settings.h"
#include "core/shared.h"
#include "core/stream_dock.h"
#include "platform/desktop/autostart.h"
#include "platform/base/files.h"
#include "platform/base/fonts.h"
#include "platform/base/known_folders.h"

namespace corvanel::devices {
struct DeviceDef;
}
namespace corvanel::render {
class FontCache;
}

namespace corvanel::app {

// What start-up is given besides the folders.
struct StartupServices {
    // Where the system font is found; null means there is none.
    std::shared_ptr<const platform::FontCatalog> fonts;
    // The window shell's side of "changed"; null until there is a window (nothing is sent).
    std::shared_ptr<core::ChangeOutlet> shell;
    // Whether the Stream Dock app runs; null: it is taken as not running.
    std::shared_ptr<core::StreamDockFinder> stream_dock;
    // The writer of the program's files; null: the process's.
    std::shared_ptr<platform::FileWriter> files;
};

// Closes the folders inside the data folder to other users.
using CloseFolders = std::function<void(const std::filesystem::path& data_folder)>;

// What the start-up steps found and made, for the steps that follow.
struct StartupState {
    std::filesystem::path data_folder;
    std::filesystem::path log_folder;
    // Set when another user could change the log folder: the program keeps no log then,
    // and this sentence says why.
    std::optional<std::string> no_log;
    core::SharedPaths paths;                    // profiles and devices folders, settings file
    core::Settings settings;                    // as read from the settings file, or the defaults
    std::vector<profiles::Profile> profiles;    // every profile that loaded, in load order
    std::vector<std::string> profile_messages;  // the files that didn't
    std::vector<std::shared_ptr<const devices::DeviceDef>> device_models;  // built-in, then the user's
    std::vector<std::string> model_errors;      // the model files that didn't load
    // The fonts keys draw with, the system font as the default (none when none was found).
    std::shared_ptr<render::FontCache> fonts;
    // The shared state, holding all of the above that later steps and threads use.
    std::shared_ptr<core::Shared> shared;
};

// Runs the program's start-up steps in order, up to and including making the shared state:
// folders and the first log line, the starter profile (its file asked of the file writer, not
// waited for), deck models, profiles, theme packs,
// the system font, settings and the Stream Dock check. Fails only when a known folder can't
// be obtained, or when another user could change the data folder (the sentence says so);
// every other problem is ignored or logged. `close_folders` runs on a thread of its own, which
// start-up doesn't wait for: a folder there that stops answering holds only that thread.
tl::expected<StartupState, std::string> start_up(const platform::KnownFolders& folders,
                                                 const StartupServices& services,
                                                 CloseFolders close_folders = platform::close_store_folders);

// Brings the autostart entry in line with `start_with_windows`, holding the main lock while
// the write is asked for so that a menu change can't slip in between. The outcome isn't
// looked at.
void bring_autostart_in_line(core::Shared& shared, const std::shared_ptr<platform::Autostart>& autostart);

// Writes or removes the autostart entry on the file writer, after the writes asked for before.
void set_autostart_entry(core::Shared& shared, const std::shared_ptr<platform::Autostart>& autostart, bool on);

}  // namespace corvanel::app
