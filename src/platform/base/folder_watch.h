#pragma once

// Notice of changes in folders, so that a folder need not be listed again and again to see
// whether anything in it changed. The real watch is inotify; tests use the fake.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvanel::platform {

// A folder and how many levels of folders below it count: 0 for the folder's own
// entries, 1 also for the entries of each folder inside it, and so on.
struct WatchedFolder {
    std::filesystem::path path;
    int depth = 0;
};

// A running watch; it ends when destroyed.
class FolderWatch {
public:
    // Runs, on a thread of the watch's own, with the index of the watched folder in which
    // something may have changed: an entry added, removed, renamed, written or touched,
    // or the folder itself made, removed or moved. It may run for nothing; it never stays
    // silent about a change while `complete` holds.
    using Changed = std::function<void(std::size_t folder)>;

    virtual ~FolderWatch() = default;
    // False when the system refused part of the watch (too many watches, say): changes in
    // that folder may then go unreported and have to be looked for.
    virtual bool complete(std::size_t folder) const = 0;
};

using FolderWatchMaker =
    std::function<std::unique_ptr<FolderWatch>(std::vector<WatchedFolder> folders, FolderWatch::Changed changed)>;

// inotify. A folder that doesn't exist yet is waited for at its nearest existing parent;
// folders that come and go below a watched folder are followed. Null when inotify can't be
// had at all.
std::unique_ptr<FolderWatch> make_inotify_folder_watch(std::vector<WatchedFolder> folders,
                                                       FolderWatch::Changed changed);

// For tests: `report` plays a change in one of the folders of every watch made so far.
class FakeFolderWatches {
public:
    FolderWatchMaker maker();
    // Calls the `changed` of every live watch for `folder`, on the caller's thread.
    void report(std::size_t folder);
    // Later `complete` answers for every watch.
    void set_complete(bool complete) { complete_->store(complete); }
    // How many watches are alive.
    std::size_t alive() const;

private:
    struct Registry {
        std::mutex mutex;
        std::vector<std::pair<std::size_t, FolderWatch::Changed>> live;  // id, callback
        std::size_t next = 0;
    };
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    std::shared_ptr<std::atomic<bool>> complete_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace corvanel::platform
