// The inotify folder watch on real folders: changes reported by folder, folders that appear
// later, depth, and a folder removed and made anew.
#include "platform/base/folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// What a watch reported so far.
struct Reports {
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::size_t> folders;

    FolderWatch::Changed callback() {
        return [this](std::size_t folder) {
            {
                std::lock_guard lock(mutex);
                folders.insert(folder);
            }
            arrived.notify_all();
        };
    }
    // Waits (at most a few seconds) for a report about `folder` and takes it.
    bool take(std::size_t folder) {
        std::unique_lock lock(mutex);
        const bool came = arrived.wait_for(lock, 5s, [&] { return folders.contains(folder); });
        folders.erase(folder);
        return came;
    }
    void clear() {
        std::lock_guard lock(mutex);
        folders.clear();
    }
};

TEST(InotifyFolderWatch, ReportsChangesByFolderDownToItsDepth) {
    TempDir dir;
    fs::create_directories(dir / "profiles");
    fs::create_directories(dir / "packs" / "Ocean" / "icons");
    Reports reports;
    auto watch = make_inotify_folder_watch({{dir / "profiles", 0}, {dir / "packs", 2}}, reports.callback());
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->complete(0));
    EXPECT_TRUE(watch->complete(1));

    write_file(dir / "profiles" / "a.json", "{}");
    EXPECT_TRUE(reports.take(0));
    fs::last_write_time(dir / "profiles" / "a.json", fs::file_time_type::clock::now() - 1h);  // touched
    EXPECT_TRUE(reports.take(0));
    fs::rename(dir / "profiles" / "a.json", dir / "profiles" / "b.json");
    EXPECT_TRUE(reports.take(0));

    // Two levels below the packs folder, and a theme folder made after the watch began.
    write_file(dir / "packs" / "Ocean" / "icons" / "play.svg", "<svg/>");
    EXPECT_TRUE(reports.take(1));
    fs::create_directories(dir / "packs" / "Forest");
    EXPECT_TRUE(reports.take(1));
    write_file(dir / "packs" / "Forest" / "pack.json", "{}");
    EXPECT_TRUE(reports.take(1));
}

TEST(InotifyFolderWatch, FollowsAFolderThatComesLaterOrIsMadeAnew) {
    TempDir dir;
    Reports reports;
    auto watch = make_inotify_folder_watch({{dir / "data" / "profiles", 0}}, reports.callback());
    ASSERT_TRUE(watch);

    // Not there yet: waited for at the nearest folder that is.
    fs::create_directories(dir / "data" / "profiles");
    EXPECT_TRUE(reports.take(0));
    write_file(dir / "data" / "profiles" / "a.json", "{}");
    EXPECT_TRUE(reports.take(0));

    // Removed, then made again: changes in the new folder are reported too.
    fs::remove_all(dir / "data" / "profiles");
    EXPECT_TRUE(reports.take(0));
    fs::create_directories(dir / "data" / "profiles");
    EXPECT_TRUE(reports.take(0));
    reports.clear();
    write_file(dir / "data" / "profiles" / "b.json", "{}");
    EXPECT_TRUE(reports.take(0));
}

}  // namespace
}  // namespace corvanel::platform
