#pragma once

// What the editor commands work on: the shared state and the services each family needs.
// The program fills it at start-up; tests fill it with fakes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/shared.h"
#include "platform/shell_call.h"

namespace corvanel::platform {
class HidBackend;
class AudioSystem;
class FontCatalog;
class SystemStats;
class InstalledApps;
class FilePicker;
}  // namespace corvanel::platform
namespace corvanel::devices {
class KeyFaces;
}
namespace corvanel::render {
class FontCache;
}

namespace corvanel::editor {

struct EditorContext {
    std::shared_ptr<core::Shared> shared;
    // Where "changed", "deck-press" and "record-stopped" go.
    std::shared_ptr<platform::ShellEvents> events;

    // Deck set-up, key previews, system listings and the file picker. A service left empty
    // gives an empty listing (or, for the picker, the picker's own sentence).
    std::shared_ptr<platform::HidBackend> hid;          // unknown_decks
    std::shared_ptr<devices::KeyFaces> faces;           // render_key's live faces
    std::shared_ptr<render::FontCache> fonts;           // render_key's titles
    std::shared_ptr<platform::AudioSystem> audio;       // audio_devices, audio_apps
    std::shared_ptr<platform::FontCatalog> font_catalog;  // fonts
    std::shared_ptr<platform::SystemStats> stats;       // drives
    std::shared_ptr<platform::InstalledApps> apps;      // installed_apps
    std::shared_ptr<platform::FilePicker> picker;       // pick
    // Copies a picked picture into the data folder's picture store; gives its path relative
    // to the data folder, none when it can't be copied.
    std::function<std::optional<std::string>(const std::filesystem::path& data_folder,
                                             const std::filesystem::path& picture)>
        store_key_picture;
};

}  // namespace corvanel::editor
