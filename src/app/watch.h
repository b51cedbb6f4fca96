#pragma once

// The one-second watcher: notices what changes outside the program and brings the program in
// line: the profiles folder, the theme packs folder, the desktop's light or dark mode and
// whether the Stream Dock app runs. The two folders are looked at when the system reports a
// change in them (every second, and every third second, where it can't); the mode every
// third second, and the Stream Dock app every third second while a deck is plugged in, since
// only then does another program drawing on decks matter. An idle program told of folder
// changes so wakes here once every three seconds.
//
// The mode is read here and nowhere else: what may wait on the desktop (its settings file, the
// session bus within its bounds) waits on this thread, and what it read is kept where the
// "Auto" theme's look-ups load it without waiting (`WatchServices::kept_scheme`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared.h"
#include "core/stream_dock.h"
#include "platform/base/clock.h"
#include "platform/desktop/color_scheme.h"
#include "platform/base/folder_watch.h"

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
    std::shared_ptr<const platform::ColorSchemeSource> color_scheme;  // the desktop's; null: always dark
    std::shared_ptr<core::StreamDockFinder> stream_dock;              // null: never running
    platform::FolderWatchMaker folder_watch;                          // null: the folders are polled
    // Where the mode read is kept for the compositions (the process's: `icons::kept_color_scheme`);
    // null: nowhere.
    std::shared_ptr<platform::SettableColorScheme> kept_scheme;
};

// The watcher's state and one tick's work, apart from the waiting.
class OneSecondWatcher {
public:
    // Takes the first fingerprints and reads the light or dark mode: one that differs from
    // the mode kept until now is kept, and the decks redraw.
    OneSecondWatcher(std::shared_ptr<core::Shared> shared, WatchServices services);

    // One tick of the polling form, after its second has passed: every third tick the mode,
    // the Stream Dock app and the packs, then on every tick the profiles.
    void tick();

    // The checks one at a time, for a thread that is told of changes.
    void check_mode();
    // Only while a deck is plugged in.
    void check_stream_dock();
    void check_packs();
    void check_profiles();

private:
    std::shared_ptr<core::Shared> shared_;
    WatchServices services_;
    std::filesystem::path packs_folder_;
    std::uint64_t tick_ = 1;
    Fingerprint profiles_;
    Fingerprint packs_;
    bool light_ = false;
};

// Starts the watcher on a thread of its own for the life of the process. With a folder watch
// it checks a folder as soon as a change in it settles and the mode and the Stream Dock app
// every three seconds of `clock`, waking for nothing else; without one it ticks every second.
void start_watcher_thread(std::shared_ptr<core::Shared> shared, WatchServices services,
                          std::shared_ptr<platform::Clock> clock);

}  // namespace corvanel::app
