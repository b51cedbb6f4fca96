#include "core/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace corvanel::core {
namespace {

// Records what reached the window shell.
class RecordingOutlet final : public ChangeOutlet {
public:
    void emit_changed_event() override { events.push_back("changed"); }
    void refresh_tray() override { events.push_back("refresh_tray"); }
    std::vector<std::string> events;
};

struct SharedFixture : ::testing::Test {
    std::shared_ptr<RecordingOutlet> outlet = std::make_shared<RecordingOutlet>();
    Shared shared{SharedPaths::in("/data/Corvanel"), SharedSignals{}, MainBlock{}, outlet};
};

TEST_F(SharedFixture, NotifyBumpsTheRedrawSignalThenEmitsThenRefreshesTheMenu) {
    Subscription deck = shared.redraw_signal().subscribe();
    notify_changed(shared);
    EXPECT_TRUE(deck.take_change());
    EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh_tray"}));

    outlet->events.clear();
    emit_changed(shared);
    EXPECT_FALSE(deck.take_change());
    EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh_tray"}));
}

TEST_F(SharedFixture, PathsAndSignalsAreWiredAtConstruction) {
    EXPECT_EQ(shared.paths().settings_file, std::filesystem::path("/data/Corvanel/settings.json"));
    EXPECT_EQ(shared.paths().profiles_folder, std::filesystem::path("/data/Corvanel/profiles"));
    EXPECT_EQ(shared.paths().devices_folder, std::filesystem::path("/data/Corvanel/devices"));
    EXPECT_EQ(shared.action().data_folder, std::filesystem::path("/data/Corvanel"));
    const std::set<const GenerationSignal*> distinct{
        &shared.redraw_signal(), shared.action().obs_signal.get(), shared.action().sound_signal.get(),
        shared.action().mic_signal.get(), shared.action().claude_signal.get()};
    EXPECT_EQ(distinct.size(), 5u);
}

TEST_F(SharedFixture, TheMainLockKnowsItsHolder) {
    EXPECT_FALSE(shared.main_lock_held_here());
    {
        MainGuard main = shared.lock();
        main->brightness = 80;
        EXPECT_TRUE(shared.main_lock_held_here());
        std::thread([&] { EXPECT_FALSE(shared.main_lock_held_here()); }).join();
        MainGuard moved = std::move(main);
        EXPECT_TRUE(shared.main_lock_held_here());
    }
    EXPECT_FALSE(shared.main_lock_held_here());
    EXPECT_EQ(shared.lock()->brightness, 80);
}

TEST_F(SharedFixture, NotifyingUnderTheMainLockIsCaughtInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(
        {
            MainGuard main = shared.lock();
            notify_changed(shared);
        },
        "under the main lock");
    EXPECT_DEBUG_DEATH(
        {
            MainGuard main = shared.lock();
            emit_changed(shared);
        },
        "under the main lock");
}

TEST(MainBlock, TakesAndGivesBackTheSettingsValues) {
    Settings settings;
    settings.brightness = 35;
    settings.active = {{"b", "Two"}, {"A", "One"}};
    settings.obs = {{"studio", "10.0.0.2", 4455}};
    settings.start_with_windows = false;
    settings.auto_update = false;
    settings.sleep_minutes = 15;
    settings.sleep_when_locked = false;
    MainBlock main;
    main.apply(settings);
    EXPECT_EQ(main.brightness, 35);
    EXPECT_EQ(main.showing.begin()->first, "A");  // byte order: capitals first
    EXPECT_EQ(main.settings(), settings);
}

}  // namespace
}  // namespace corvanel::core
