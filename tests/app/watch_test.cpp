// The one-second watcher's ticks on fixture folders, a settable light or dark mode and a
// Stream Dock finder the test sets.
#include "app/watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "platform/base/folder_watch.h"
#include "platform/base/manual_clock.h"
#include "render/compose.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"
#include "counting_clock.h"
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

// A desktop whose answer hangs until the test lets it go, as a settings file on a mount that
// stopped answering or a bus that took the call and went quiet would.
class HangingColorScheme final : public platform::ColorSchemeSource {
public:
    platform::ColorScheme color_scheme() const override {
        std::unique_lock lock(mutex_);
        ++asked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return answer_.has_value(); });
        return *answer_;
    }
    void answer(platform::ColorScheme scheme) {
        std::lock_guard lock(mutex_);
        answer_ = scheme;
        changed_.notify_all();
    }
    // Waits (a few real seconds at most) until a read began.
    bool wait_for_asked() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int asked_ = 0;
    std::optional<platform::ColorScheme> answer_;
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
    std::shared_ptr<platform::SettableColorScheme> kept = std::make_shared<platform::SettableColorScheme>();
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

    OneSecondWatcher watcher() { return OneSecondWatcher(shared, {scheme, stream_dock, nullptr, kept}); }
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

TEST_F(WatchFixture, EveryThirdTickReadsTheModeTheStreamDockAppAndThePacks) {
    shared->lock()->connected_decks["d:1"] = "Deck";
    // Running before the watcher starts: known from start-up, so no line for it.
    stream_dock->running = "Stream Dock.exe";
    shared->lock()->stream_dock_exe = "Stream Dock.exe";
    // Light when the watcher starts: read and kept before anything else, and the decks redraw.
    scheme->set(platform::ColorScheme::light);
    auto w = watcher();
    EXPECT_EQ(kept->color_scheme(), platform::ColorScheme::light);
    EXPECT_TRUE(decks.take_change());
    EXPECT_EQ(outlet->changed, 1);

    // The mode is read on every third tick alone; only a change between light and not light
    // redraws.
    stream_dock->running.reset();
    write_file(packs / "Ocean" / "pack.json", R"({"name": "Ocean"})");
    scheme->set(platform::ColorScheme::dark);
    w.tick();
    w.tick();
    EXPECT_EQ(kept->color_scheme(), platform::ColorScheme::light);
    EXPECT_FALSE(decks.take_change());
    w.tick();
    EXPECT_EQ(kept->color_scheme(), platform::ColorScheme::dark);
    EXPECT_TRUE(decks.take_change());
    // The third tick also read the packs again, logged their problems and looked for the app.
    const std::string third = fmt::format(
        "2025-06-01 00:00:00Z Stream Dock closed\n"
        "2025-06-01 00:00:00Z {}: pack.json: missing field `background` at line 1 column 17\n",
        (packs / "Ocean").string());
    EXPECT_EQ(log(), third);
    EXPECT_EQ(outlet->changed, 4);  // the mode twice, Stream Dock, packs
    EXPECT_EQ(shared->lock()->stream_dock_exe, std::nullopt);
    const std::pair<platform::ColorScheme, bool> reads[] = {{platform::ColorScheme::no_preference, false},
                                                            {platform::ColorScheme::light, true}};
    for (const auto& [read, redraws] : reads) {
        scheme->set(read);
        for (int i = 0; i < 3; ++i) w.tick();
        EXPECT_EQ(kept->color_scheme(), read);
        EXPECT_EQ(decks.take_change(), redraws) << static_cast<int>(read);
    }
    EXPECT_EQ(outlet->changed, 5);

    // The app started is noticed once, on the next third tick.
    stream_dock->running = "StreamDock.exe";
    w.tick();
    w.tick();
    EXPECT_EQ(shared->lock()->stream_dock_exe, std::nullopt);
    w.tick();
    w.tick();
    w.tick();
    w.tick();
    EXPECT_FALSE(decks.take_change());
    EXPECT_EQ(outlet->changed, 6);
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

// The desktop is read on the watcher's thread alone: while its answer hangs, a key on "Auto" is
// composed at once with the mode read last, and follows the answer once it comes.
TEST_F(WatchFixture, ADesktopThatHangsHoldsTheWatcherNeverAKeyOnTheAutoTheme) {
    const auto hanging = std::make_shared<HangingColorScheme>();
    // The process's themes and the mode they follow, as the program wires them; light was read
    // last.
    const auto& process_scheme = icons::kept_color_scheme();
    process_scheme->set(platform::ColorScheme::light);
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {hanging, stream_dock, nullptr, process_scheme}, clock);
    ASSERT_TRUE(hanging->wait_for_asked());

    const auto background_of_auto_key = [] {
        const auto style = render::themed_style(std::string("Auto"), profiles::Key{});
        const auto icon = render::resolve_key_icon(std::string("Auto"), style, {});
        const auto image = render::compose_key_image(nullptr, {}, style, 72, 72, false, {}, icon);
        const auto* corner = image.pixel(0, 0);
        return render::Rgb{corner[0], corner[1], corner[2]};
    };
    const auto background_of = [](const char* theme) {
        return *render::parse_key_colour(icons::find_theme(theme)->background);
    };
    EXPECT_EQ(background_of_auto_key(), background_of("Light"));

    hanging->answer(platform::ColorScheme::dark);
    decks.wait();
    EXPECT_EQ(background_of_auto_key(), background_of("Dark"));
}

TEST_F(WatchFixture, ToldOfChangesTheThreadListsAFolderOnlyWhenItReportsOne) {
    platform::FakeFolderWatches watches;
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, watches.maker(), kept}, clock);
    clock->wait_for_sleepers(1);
    ASSERT_EQ(watches.alive(), 1u);

    // The mode is still read every third second; the profiles folder isn't listed.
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

// Told of changes, an idle watcher sleeps three seconds at a time: it wakes for the mode and
// the Stream Dock app, never each second for nothing.
TEST_F(WatchFixture, ToldOfChangesTheThreadWakesEveryThirdSecondAlone) {
    platform::FakeFolderWatches watches;
    auto manual = std::make_shared<platform::ManualClock>();
    auto clock = std::make_shared<corvanel::testing::CountingClock>(manual);
    start_watcher_thread(shared, {scheme, stream_dock, watches.maker(), kept}, clock);
    manual->wait_for_sleepers(1);
    const int first = clock->sleeps;
    for (int second = 1; second <= 6; ++second) {
        manual->advance(1s);
        manual->wait_for_sleepers(1);
    }
    EXPECT_EQ(clock->sleeps - first, 2);
}

TEST_F(WatchFixture, AFolderTheSystemCantWatchWholeIsListedEverySecond) {
    platform::FakeFolderWatches watches;
    watches.set_complete(false);
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, watches.maker(), kept}, clock);
    clock->wait_for_sleepers(1);
    write_file(profiles / "a.json", profile_text("Alpha"));
    clock->advance(1s);
    decks.wait();
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
}

TEST_F(WatchFixture, TheThreadTicksOnItsClock) {
    auto clock = std::make_shared<platform::ManualClock>();
    start_watcher_thread(shared, {scheme, stream_dock, nullptr, kept}, clock);
    clock->wait_for_sleepers(1);
    write_file(profiles / "a.json", profile_text("Alpha"));
    clock->advance(1s);
    decks.wait();
    EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
}

}  // namespace
}  // namespace corvanel::app
