#pragma once

// What the editor commands work on: the shared state and the services each family needs.
// The program fills it at start-up; tests fill it with fakes.

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/shared.h"
#include "platform/base/environment.h"
#include "platform/base/files.h"
#include "platform/window/shell_call.h"

namespace corvanel::platform {
class JobThreads;
class HidBackend;
class AudioSystem;
class FontCatalog;
class SystemStats;
class InstalledApps;
class FilePicker;
class EditorWindow;
}  // namespace corvanel::platform
namespace corvanel::devices {
class KeyFaces;
}
namespace corvanel::render {
class FontCache;
}
namespace corvanel::icons {
class ThemeList;
}
namespace corvanel::import {
struct ImportServices;
}

namespace corvanel::commands {

// Starts `work` on the application's asynchronous runtime and returns at once. A spawner
// that can't run it drops it (the reply handle inside then answers for it).
using TaskSpawner = std::function<void(std::function<void()> work)>;

// The updater, as far as the editor reaches it.
class UpdateLink {
public:
    virtual ~UpdateLink() = default;
    // With no update downloaded: sets the checking note, emits "changed" and checks in the
    // background; with one downloaded: installs it. Returns at once.
    virtual void install_or_check_update() = 0;
    // The version of a downloaded update waiting to be installed, or none. The overview
    // asks while it holds the shared main lock, so this never takes that lock.
    virtual std::optional<std::string> pending_update_version() = 0;
};

// Whether the other deck programs' profiles are there to import. Asked by the overview
// while it holds the shared main lock, so neither check takes that lock.
class ImportSources {
public:
    virtual ~ImportSources() = default;
    virtual bool stream_dock_found() = 0;
    virtual bool elgato_found() = 0;
};

// Where the user was in the editor: the deck, the profile (by its saved name), the page and
// the selected key. The editor process ends a while after its window closes; the resident
// keeps this so that the next one opens where the user left off.
struct EditorPlace {
    std::optional<std::string> deck;
    std::optional<std::string> profile;
    std::uint16_t page = 0;
    std::optional<std::uint16_t> key;
    bool operator==(const EditorPlace&) const = default;
};

// Lists the drives on a thread of its own, one listing at a time (system_commands.h).
class DriveListing;
std::shared_ptr<DriveListing> make_drive_listing();

// The keyring's thread: adding and removing OBS connections keep and forget passwords
// there, one at a time in the order the page asked, with at most a few waiting
// (obs_commands.cpp).
std::shared_ptr<platform::JobThreads> make_keyring_thread();

struct EditorContext {
    std::shared_ptr<core::Shared> shared;
    // Where "changed", "deck-press" and "record-stopped" go.
    std::shared_ptr<platform::ShellEvents> events;
    // The window the page is shown in, which keeps edits the page couldn't save (editor_unsaved);
    // none: nothing keeps them.
    std::shared_ptr<platform::EditorWindow> window;

    // Deck set-up, key previews, system listings and the file picker. A service left empty
    // gives an empty listing (or, for the picker, the picker's own sentence).
    std::shared_ptr<platform::HidBackend> hid;          // unknown_decks
    std::shared_ptr<devices::KeyFaces> faces;           // render_key's live faces
    std::shared_ptr<render::FontCache> fonts;           // render_key's titles
    std::shared_ptr<platform::AudioSystem> audio;       // audio_devices, audio_apps
    std::shared_ptr<const platform::FontCatalog> font_catalog;  // fonts
    std::shared_ptr<platform::SystemStats> stats;       // drives
    std::shared_ptr<DriveListing> drive_listing = make_drive_listing();
    std::shared_ptr<platform::JobThreads> keyring = make_keyring_thread();  // obs_add, obs_remove
    std::shared_ptr<platform::InstalledApps> apps;      // installed_apps
    std::shared_ptr<platform::FilePicker> picker;       // pick
    // Copies a picked picture into the data folder's picture store; gives its path relative
    // to the data folder, none when it can't be copied.
    std::function<std::optional<std::string>(const std::filesystem::path& picture,
                                             const std::filesystem::path& data_folder)>
        store_key_picture;
    // Where task commands run.
    TaskSpawner spawn_task;
    // The environment Claude Code's settings are found through; none: the process's.
    std::shared_ptr<const platform::Environment> environment;
    // The themes list; none: the process-wide one.
    std::shared_ptr<icons::ThemeList> themes;
    std::shared_ptr<UpdateLink> updates;
    std::shared_ptr<ImportSources> imports;
    // The editor's place as its page last told it (editor_place); none until it has.
    std::mutex place_mutex;
    std::optional<EditorPlace> place;
    // What the import commands reach: other apps' folders, processes, the clock.
    std::shared_ptr<const import::ImportServices> import;
    // Runs as a profile save is about to replace the file: its temporary file written, before
    // a late save looks at the file (tests write the file there, as another writer may).
    platform::BeforeReplace before_profile_replace;
};

// The context's environment and themes list, or the process's own when it names none.
const platform::Environment& environment_of(const EditorContext& context);
icons::ThemeList& themes_of(const EditorContext& context);

}  // namespace corvanel::commands
