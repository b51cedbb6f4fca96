#pragma once

// The one-second watcher: notices what changes outside the program and brings the program in
// line. Every second it checks the profiles folder; every third second also the desktop's
// light or dark mode, whether the Stream Dock app runs, and the theme packs folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "core/stream_dock.h"
#include "platform/clock.h"
#include "platform/color_scheme.h"

namespace corvanel::app {

// What a folder check compares: every counted entry's name, size and modification time, so
// that any entry added, removed, renamed, resized or touched (to a newer or an older time)
// is noticed. Sizes and times that can't be read are absent.
struct FolderStamp {
    std::string name;
    std::optional<std::uintmax_t> size;
    std::optional<std::filesystem::file_time_type> modified;
    friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};
using Fingerprint = std::vector<FolderStamp>;  // in name order

// The profile files of the profiles folder (as the profile loader lists them); a folder
// that can't be listed gives an empty fingerprint.
Fingerprint profiles_fingerprint(const std::filesystem::path& folder);
// The entries directly inside each theme folder of the packs folder, files and folders
// alike; nothing directly in the packs folder, nothing deeper, no link followed.
Fingerprint packs_fingerprint(const std::filesystem::path& packs_folder);

struct WatchServices {
    std::shared_ptr<const platform::ColorSchemeSource> color_scheme;  // null: always dark
    std::shared_ptr<core::StreamDockFinder> stream_dock;              // null: never running
};

// The watcher's state and one tick's work, apart from the waiting.
class OneSecondWatcher {
public:
    // Takes the first fingerprints and the light or dark mode.
    OneSecondWatcher(std::shared_ptr<core::Shared> shared, WatchServices services);

    // One tick, after its second has passed.
    void tick();

private:
    bool light() const;

    std::shared_ptr<core::Shared> shared_;
    WatchServices services_;
    std::filesystem::path packs_folder_;
    std::uint64_t tick_ = 1;
    Fingerprint profiles_;
    Fingerprint packs_;
    bool light_ = false;
};

// Starts the watcher on a thread of its own that ticks every second of `clock` for the life
// of the process.
void start_watcher_thread(std::shared_ptr<core::Shared> shared, WatchServices services,
                          std::shared_ptr<platform::Clock> clock);

}  // namespace corvanel::app
