// The one-second watcher's ticks on fixture folders, a settable light or dark mode and a
// Stream Dock finder the test sets.
#include "app/watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/base/folder_watch.h"
#include "platform/base/manual_clock.h"
#include "render/icons/theme_list.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

class CountingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    std::atomic<int> changed = 0;
};

class SetStreamDock final : public core::StreamDockFinder {
public:
    std::optional<std::string> find() override { return running; }
    std::optional<std::string> running;
};

std::string profile_text(std::string_view name) {
    return fmt::format(R"({{"name": "{}", "device": "d", "pages": [{{"name": "Main"}}]}})", name);
}

struct WatchFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
    std::shared_ptr<core::Shared> shared = std::make_shared<core::Shared>(
        core::SharedPaths::in(dir / "data"), core::SharedSignals{}, core::MainBlock{}, outlet);
    std::shared_ptr<platform::SettableColorScheme> scheme = std::make_shared<platform::SettableColorScheme>();
    std::shared_ptr<SetStreamDock> stream_dock = std::make_shared<SetStreamDock>();
    base::Subscription decks = shared->redraw_signal().subscribe();
    fs::path profiles = dir / "data" / "profiles";
    fs::path packs = dir / "data" / "packs";

    WatchFixture() {
        log::set_log_clock(
            std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
        fs::create_directories(dir / "logs");
        log::set_log_folder(dir / "logs");
    }
    ~WatchFixture() override { log::set_log_clock(nullptr); }

    OneSecondWatcher watcher() { return OneSecondWatcher(shared, {scheme, stream_dock, nullptr}); }
    std::string log() {
        return corvanel::testing::read_log(dir / "logs" / "corvanel.log");
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : shared->lock()->profile_list) out.push_back(p.name);
        return out;
    }
    static void set_time(const fs::path& file, fs::file_time_type::duration since_epoch) {
        fs::last_write_time(file, fs::file_time_type(since_epoch));
    }
};

TEST_F(WatchFixture, AProfileRestoredWithAnOlderTimeIsReloadedNotLeftStaleInMemory) {
    write_file(profiles / "a.json", profile_text("Alpha"));
    write_file(profiles / "b.json", profile_text("Beta"));
    set_time(profiles / "a.json", 2000h);
    set_time(profiles / "b.json", 1000h);
    shared->lock()->profile_list.resize(0);
    auto w = watcher();
    w.tick();  // nothing changed
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(decks.take_change());

    // A backup of b.json put back: older than the newest file, and the same number of files.
    write_file(profiles / "b.json", profile_text("Bravo"));
    set_time(profiles / "b.json", 500h);
    w.tick();
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Bravo"}));
    EXPECT_TRUE(decks.take_change());

    // Touched without a change of content, renamed, removed: each one reloads once.
    set_time(profiles / "a.json", 3000h);
    w.tick();
    fs::rename(profiles / "a.json", profiles / "c.json");
    w.tick();
    fs::remove(profiles / "c.json");
    w.tick();
    w.tick();
    EXPECT_EQ(names(), (std::vector<std::string>{"Bravo"}));
    const std::string reloads = log();
    std::size_t count = 0;
    for (auto at = reloads.find("Reloaded"); at != std::string::npos; at = reloads.find("Reloaded", at + 1)) ++count;
    EXPECT_EQ(count, 4u);
}

TEST_F(WatchFixture, PacksAreFingerprintedOneLevelInsideEachThemeFolder) {
    write_file(packs / "README.txt", "read me");
    write_file(packs / "Ocean" / "pack.json", "{}");
    write_file(packs / "Ocean" / "icons" / "deep.svg", "<svg/>");
    fs::create_directories(packs / "Linked");
    const auto before = packs_fingerprint(packs);
    EXPECT_EQ(before.size(), 2u);  // Ocean/icons and Ocean/pack.json

    write_file(packs / "README.txt", "changed");
    write_file(packs / "Ocean" / "icons" / "deep.svg", "<svg></svg>");
    write_file(dir / "elsewhere" / "x.svg", "<svg/>");
    fs::create_directory_symlink(dir / "elsewhere", packs / "Link");
    EXPECT_EQ(packs_fingerprint(packs), before);

    write_file(packs / "Ocean" / "wave.svg", "<svg/>");
    EXPECT_NE(packs_fingerprint(packs), before);
    // A folder that can't be listed counts nothing.
    EXPECT_TRUE(packs_fingerprint(dir / "missing").empty());
    EXPECT_TRUE(profiles_fingerprint(dir / "missing").empty());
}

TEST_F(WatchFixture, EveryThirdTickChecksTheModeTheStreamDockAppAndThePacks) {
    shared->lock()->connected_decks["d:1"] = "Deck";
    // Running before the watcher starts: known from start-up, so no line for it.
    stream_dock->running = "Stream Dock.exe";
    shared->lock()->stream_dock_exe = "Stream Dock.exe";
    auto w = watcher();

    scheme->set(platform::ColorScheme::light);
    stream_dock->running.reset();
    write_file(packs / "Ocean" / "pack.json", R"({"name": "Ocean"})");
    w.tick();
    w.tick();
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(decks.take_change());
    w.tick();  // the third: the packs are read again and their problems logged
    const std::string third = fmt::format(
        "2025-06-01 00:00:00Z Stream Dock closed\n"
        "2025-06-01 00:00:00Z {}: pack.json: missing field `background` at line 1 column 17\n",
        (packs / "Ocean").string());
    EXPECT_EQ(log(), third);
    EXPECT_TRUE(decks.take_change());  // the mode and the packs each redraw
    EXPECT_EQ(outlet->changed, 3);     // mode, Stream Dock, packs
    EXPECT_EQ(shared->lock()->stream_dock_exe, std::nullopt);

    // A switch undone between two checks goes unnoticed; the app started is noticed once.
    scheme->set(platform::ColorScheme::dark);
    stream_dock->running = "StreamDock.exe";
    w.tick();
    w.tick();
    scheme->set(platform::ColorScheme::light);
    w.tick();
    w.tick();
    w.tick();
    w.tick();
    EXPECT_FALSE(decks.take_change());
    EXPECT_EQ(outlet->changed, 4);
    EXPECT_EQ(log(), third + "2025-06-01 00:00:00Z Stream Dock started; it also draws on the deck\n");
    EXPECT_EQ(shared->lock()->stream_dock_exe, "StreamDock.exe");

    // With no deck plugged in the app is not looked for; the first check after a deck
    // comes brings the name in line.
    shared->lock()->connected_decks.clear();
    stream_dock->running.reset();
    for (int i = 0; i < 6; ++i) w.tick();
    EXPECT_EQ(shared->lock()->stream_dock_exe, "StreamDock.exe");
    shared->lock()->connected_decks["d:1"] = "Deck";
    for (int i = 0; i < 3; ++i) w.tick();
    EXPECT_EQ(shared->lock()->stream_dock_exe, std::nullopt);
    EXPECT_TRUE(log().ends_with("Stream Dock closed\n"));
}

TEST_F(WatchFixture, ToldOfChangesTheThreadListsAFolderOnlyWhenItReportsOne) {
    platform::FakeFolderWatches watches;
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, watches.maker()}, clock);
    clock->wait_for_sleepers(1);
    ASSERT_EQ(watches.alive(), 1u);

    // The mode is still looked at every third second; the profiles folder isn't listed.
    write_file(profiles / "a.json", profile_text("Alpha"));
    scheme->set(platform::ColorScheme::light);
    clock->advance(3s);
    decks.wait();
    clock->wait_for_sleepers(1);
    clock->advance(7s);
    EXPECT_TRUE(names().empty());

    // Told of a change, it lists the folder at once, without waiting for the clock.
    watches.report(0);
    decks.wait();
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});

    write_file(packs / "Ocean" / "pack.json", R"({"name": "Ocean"})");
    watches.report(1);
    decks.wait();
    EXPECT_NE(log().find("pack.json: missing field `background`"), std::string::npos);
}

TEST_F(WatchFixture, AFolderTheSystemCantWatchWholeIsListedEverySecond) {
    platform::FakeFolderWatches watches;
    watches.set_complete(false);
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, watches.maker()}, clock);
    clock->wait_for_sleepers(1);
    write_file(profiles / "a.json", profile_text("Alpha"));
    clock->advance(1s);
    decks.wait();
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
}

TEST_F(WatchFixture, TheThreadTicksOnItsClock) {
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, nullptr}, clock);
    clock->wait_for_sleepers(1);
    write_file(profiles / "a.json", profile_text("Alpha"));
    clock->advance(1s);
    decks.wait();
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
}

}  // namespace
}  // namespace corvanel::app
