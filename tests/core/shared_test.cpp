/*
 * Exercises the state that the core shares: change notices, folder paths, the main lock and the
 * choice of the profile a deck shows. The fixture tests build a full Shared whose outlet only
 * records calls, so the order of notices can be compared as a list. The other tests work on a bare
 * MainBlock without a lock and fill in its lists and maps before asking it for settings or a
 * profile.
 */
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

// Members are built in the order they stand here, so outlet must come before shared, which takes
// it in its initializer. The test keeps its own pointer to read the events afterwards.
struct SharedFixture : ::testing::Test {
    std::shared_ptr<RecordingOutlet> outlet = std::make_shared<RecordingOutlet>();
    Shared shared{SharedPaths::in("/data/Corvanel"), SharedSignals{}, MainBlock{}, outlet};
};

TEST_F(SharedFixture, NotifyBumpsTheRedrawSignalThenEmitsThenRefreshesTheMenu) {
    base::Subscription deck = shared.redraw_signal().subscribe();
    notify_changed(shared);
    EXPECT_TRUE(deck.take_change());
    EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh_tray"}));

    outlet->events.clear();
    emit_changed(shared);
    // The earlier take_change used up the bump of notify_changed, so false here shows that
    // emit_changed sends the same two events without bumping the signal.
    EXPECT_FALSE(deck.take_change());
    EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh_tray"}));
}

TEST_F(SharedFixture, PathsAndSignalsAreWiredAtConstruction) {
    EXPECT_EQ(shared.paths().settings_file, std::filesystem::path("/data/Corvanel/settings.json"));
    EXPECT_EQ(shared.paths().profiles_folder, std::filesystem::path("/data/Corvanel/profiles"));
    EXPECT_EQ(shared.paths().devices_folder, std::filesystem::path("/data/Corvanel/devices"));
    EXPECT_EQ(shared.action().data_folder, std::filesystem::path("/data/Corvanel"));
    // A set of addresses: if two of these names led to one signal object, it would hold 4 entries
    // instead of 5.
    const std::set<const base::GenerationSignal*> distinct{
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
        // The lock is taken at this point, but by another thread, so the answer must depend on who
        // asks and not just on whether it is held.
        std::thread([&] { EXPECT_FALSE(shared.main_lock_held_here()); }).join();
        // Moving the guard must carry the lock along: it stays held until moved goes out of scope.
        MainGuard moved = std::move(main);
        EXPECT_TRUE(shared.main_lock_held_here());
    }
    EXPECT_FALSE(shared.main_lock_held_here());
    EXPECT_EQ(shared.lock()->brightness, 80);
}

TEST_F(SharedFixture, NotifyingUnderTheMainLockIsCaughtInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a debug build the block runs in a child process that must die with this text. With NDEBUG
    // it simply runs here, so the guard has to be gone at the closing brace before the second
    // block locks again.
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

namespace corvanel::core {
namespace {

profiles::Profile profile(std::string name, std::string device) {
    profiles::Profile p;
    p.name = std::move(name);
    p.device = std::move(device);
    return p;
}

TEST(ShownProfile, FrontChoiceThenUserChoiceThenFirstOfTheModel) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> front_choice;
        std::map<std::string, std::string> showing;
        const char* expected;  // profile name, or nullptr for none
        const char* model = "deck-a";
    };
    const std::vector<Case> cases = {
        {"nothing chosen: the model's first profile", {}, {}, "A1"},
        {"the user's choice", {}, {{"deck-a", "A2"}}, "A2"},
        {"the program in front wins over the user's choice", {{"deck-a", "A3"}}, {{"deck-a", "A2"}}, "A3"},
        {"a front choice naming no profile is passed over", {{"deck-a", "gone"}}, {{"deck-a", "A2"}}, "A2"},
        {"a choice naming another model's profile is passed over", {}, {{"deck-a", "B1"}}, "A1"},
        {"names compare byte for byte", {}, {{"deck-a", "a2"}}, "A1"},
        {"another model's choice doesn't count", {{"deck-b", "A3"}}, {}, "A1"},
        {"a model without profiles shows none", {}, {}, nullptr, "deck-c"},
    };
    for (const Case& c : cases) {
        MainBlock main;
        // B1 stands first so that the first profile of the list differs from the first of deck-a.
        // With showing naming B1 for deck-a, the name is found but belongs to deck-b, so the
        // lookup falls through to A1.
        main.profile_list = {profile("B1", "deck-b"), profile("A1", "deck-a"), profile("A2", "deck-a"),
                             profile("A3", "deck-a"), profile("A2", "deck-a")};
        main.front_choice = c.front_choice;
        main.showing = c.showing;
        const profiles::Profile* shown = main.shown_profile(c.model);
        if (c.expected == nullptr) {
            EXPECT_EQ(shown, nullptr) << c.what;
        } else {
            ASSERT_NE(shown, nullptr) << c.what;
            EXPECT_EQ(shown->name, c.expected) << c.what;
            EXPECT_EQ(shown->device, c.model) << c.what;
        }
    }
}

TEST(ShownProfile, TheFirstOfTwoProfilesWithTheChosenNameIsShown) {
    MainBlock main;
    main.profile_list = {profile("Work", "deck-a"), profile("Work", "deck-a")};
    main.showing = {{"deck-a", "Work"}};
    // Both entries have the same name and device, so only the address tells which one was
    // returned.
    EXPECT_EQ(main.shown_profile("deck-a"), &main.profile_list[0]);
}

}  // namespace
}  // namespace corvanel::core
