// How a connected deck behaves over time: holds, the set-up guide's test, sleep and wake,
// triggers, live keys and a model reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "deck_harness.h"
#include "files_written.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "log/log.h"
#include "render/codec.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;
using profiles::Action;

constexpr const char* kAkp153 = "ajazz-akp153e-rev2";

std::size_t count(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), what));
}

Action hotkey(std::string key) {
    return Action::Hotkey{{{std::move(key)}}};
}

struct ConnectedDeck {
    explicit ConnectedDeck(std::vector<profiles::Profile> profiles,
                           std::function<void(core::MainBlock&)> tweak = nullptr)
        : h(profiles, std::move(tweak)) {
        h.start();
        deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
        // A page with keys ends its first frame with a show; an empty one only clears.
        EXPECT_TRUE(h.eventually(
            [&] { return profiles.empty() ? h.deck(deck).display_started() : h.deck(deck).shows() >= 1; }));
        h.settle(deck);
    }
    DeckHarness h;
    PluggedDeck deck;
};

TEST(DeckBehaviour, TheSetUpGuideGetsEveryPressAndNothingRuns) {
    ConnectedDeck c(
        {profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))}})})});
    const auto mark = c.h.mark(c.deck);
    c.h.shared->lock()->deck_test_target = kAkp153;
    core::notify_changed(*c.h.shared);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 2; }));
    // Every screen key shows its number: nothing is cleared any more.
    EXPECT_EQ(count(c.h.commands_since(c.deck, mark), "STP"), 1u);
    for (const auto& command : c.h.commands_since(c.deck, mark)) EXPECT_NE(command.rfind("CLE", 0), 0u);

    c.h.input(c.deck, 13, 1);
    c.h.input(c.deck, 13, 0);
    c.h.input(c.deck, 0x77, 2);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.editor->presses().size() == 3; }));
    EXPECT_EQ(c.h.editor->presses(), (std::vector<std::pair<int, int>>{{13, 1}, {13, 0}, {0x77, 2}}));
    c.h.settle(c.deck);
    EXPECT_TRUE(c.h.actions->ran().empty());
    EXPECT_EQ(c.h.deck(c.deck).shows(), 2u);
}

TEST(DeckBehaviour, AHeldKeyRunsItsHoldActionOnceAndAShortPressItsOrdinaryAction) {
    auto key = coloured_key("#FF0000", hotkey("SHORT"));
    key.hold_action = hotkey("LONG");
    ConnectedDeck c({profile_of("Main", kAkp153, {page_of("Home", {{0, key}})})});

    c.h.input(c.deck, 13, 1);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 2; }));  // drawn pressed
    c.h.advance(300ms, &c.deck);
    c.h.input(c.deck, 13, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 1; }));
    EXPECT_EQ(c.h.actions->ran().back(), hotkey("SHORT"));
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 3; }));  // let go

    c.h.input(c.deck, 13, 1);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 4; }));
    for (int i = 0; i < 20; ++i) c.h.advance(50ms, &c.deck);  // a second
    // The hold action runs while the key is still down, not at its release.
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 2; }));
    c.h.input(c.deck, 13, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 5; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.actions->ran(), (std::vector<Action>{hotkey("SHORT"), hotkey("LONG")}));
}

TEST(DeckBehaviour, StoppingARecordingNeedsTheKeyHeldAndShowsProgress) {
    profiles::Key key;
    key.action = Action::Obs{"", false, profiles::ObsActionKinds::Record{}};
    ConnectedDeck c({profile_of("Main", kAkp153, {page_of("Home", {{0, key}})})});
    c.h.obs->set("", devices::ObsSnapshot{true, false, "Game"});
    c.h.faces->set([&](const Action*) { return render::KeyFace{}; });

    // Let go after 0.3 s of the 0.6 s: "Hold" is shown and nothing runs.
    c.h.input(c.deck, 13, 1);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.obs->outputs_asked.load() == 1; }));
    for (int i = 0; i < 6; ++i) c.h.advance(50ms, &c.deck);
    const auto shows_while_held = c.h.deck(c.deck).shows();
    EXPECT_GE(shows_while_held, 3u);  // the arc grows
    c.h.input(c.deck, 13, 0);
    c.h.settle(c.deck);
    EXPECT_TRUE(c.h.actions->ran().empty());
    // "Hold" stays up for 1.5 s although the key's live face changes meanwhile.
    c.h.faces->set([&](const Action*) {
        render::KeyFace face;
        face.value = "REC";
        face.face_background = render::Rgb{200, 0, 0};
        return face;
    });
    const auto hint = c.h.mark(c.deck);
    c.h.advance(1s, &c.deck);
    EXPECT_TRUE(c.h.commands_since(c.deck, hint).empty());
    c.h.advance(1s, &c.deck);
    EXPECT_FALSE(c.h.commands_since(c.deck, hint).empty());

    // Held long enough: the arc fills, stops being redrawn, and the release acts.
    c.h.input(c.deck, 13, 1);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.obs->outputs_asked.load() == 2; }));
    for (int i = 0; i < 14; ++i) c.h.advance(50ms, &c.deck);
    const auto full = c.h.deck(c.deck).shows();
    for (int i = 0; i < 4; ++i) c.h.advance(50ms, &c.deck);
    EXPECT_EQ(c.h.deck(c.deck).shows(), full);
    EXPECT_TRUE(c.h.actions->ran().empty());  // it acts at the release, not when the arc is full
    c.h.input(c.deck, 13, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 1; }));
}

// Run with a session that tells of lock changes (the program's own, with logind) and with
// one that has to be asked every second.
class DeckSleep : public ::testing::TestWithParam<bool> {};

TEST_P(DeckSleep, TheDeckSleepsWhenNothingIsTouchedAndWakesOnAPressWithoutActing) {
    const bool tells = GetParam();
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))}})})},
                  [](core::MainBlock& main) { main.sleep_minutes = 5; });
    h.session->tells_ = tells;
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.settle(deck);
    // The lock state changes: a session that tells says so at once, the other is asked
    // within a second.
    auto set_locked = [&](bool locked) {
        h.session->locked_ = locked;
        if (tells) {
            h.shared->tick_signal().bump();
        } else {
            h.advance(1s, &deck);
        }
    };

    h.session->idle_ms_ = 10'000'000;
    h.advance(299s, &deck, 60s);
    EXPECT_FALSE(h.logged("AKP153-type deck sleeps"));
    h.advance(1s, &deck);
    ASSERT_TRUE(h.eventually([&] { return h.logged("AKP153-type deck sleeps"); }));
    EXPECT_EQ(h.deck(deck).brightness(), 0);

    // A brightness change while asleep is only remembered.
    h.shared->lock()->brightness = 80;
    core::notify_changed(*h.shared);
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).brightness(), 0);

    h.input(deck, 13, 1);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 80; }));
    h.input(deck, 13, 0);
    h.settle(deck);
    EXPECT_TRUE(h.actions->ran().empty());
    EXPECT_FALSE(h.logged("AKP153-type deck wakes"));  // a press that wakes the deck writes no line

    // Locking the session puts it to sleep when asked to; unlocking wakes it. The menu
    // bumps the tick signal when it changes the sleep settings.
    h.shared->lock()->sleep_minutes = 0;
    h.shared->lock()->sleep_when_locked = true;
    h.shared->tick_signal().bump();
    set_locked(true);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck sleeps") == 2; }));
    h.input(deck, 13, 1);  // ignored while locked
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).brightness(), 0);
    set_locked(false);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck wakes") == 1; }));
    // The line is written as the deck wakes; its brightness follows.
    EXPECT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 80; }));
    h.settle(deck);

    // Asleep for idleness again: input on the computer wakes it at the next tick, and so
    // does turning sleeping off. Idle time grows no faster than time passes, so an awake
    // deck looks again when the minute turns at the latest.
    h.shared->lock()->sleep_when_locked = false;
    h.shared->lock()->sleep_minutes = 5;
    h.shared->tick_signal().bump();
    h.advance(300s, &deck, 60s);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck sleeps") == 3; }));
    h.session->idle_ms_ = 0;
    h.advance(1s, &deck);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck wakes") == 2; }));
    EXPECT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 80; }));
    h.settle(deck);
    h.session->idle_ms_ = 10'000'000;
    h.advance(60s, &deck, 60s);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck sleeps") == 4; }));
    h.shared->lock()->sleep_minutes = 0;
    h.advance(1s, &deck);
    ASSERT_TRUE(h.eventually([&] { return count(h.log_lines(), "AKP153-type deck wakes") == 3; }));
    EXPECT_EQ(h.deck(deck).brightness(), 80);
}

INSTANTIATE_TEST_SUITE_P(Session, DeckSleep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TellsLockChanges") : std::string("IsAsked");
                         });

// Nothing that changes from one second to the next: the sleep check (which asks the session
// for its idle time while a sleep time is set) runs when the minute turns, at once when the
// lock state changes, and every second while the deck sleeps. Live keys are looked at every
// second without it.
TEST(DeckBehaviour, AnIdleDeckLooksOnlyWhenSomethingIsDue) {
    auto main_profile = [](profiles::Key key) {
        return std::vector<profiles::Profile>{profile_of("Main", kAkp153, {page_of("Home", {{0, key}})})};
    };
    DeckHarness h(main_profile(coloured_key("#FF0000")), [](core::MainBlock& main) {
        main.sleep_when_locked = true;
        main.sleep_minutes = 60;
    });
    h.session->tells_ = true;
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.settle(deck);

    // From 08:29:30 the minute turns five times in 300 s. An idle deck writes nothing, so
    // settling doesn't show it has looked: each turn is waited for before the next.
    int asked = h.session->asked_.load();
    for (int minute = 1; minute <= 5; ++minute) {
        h.advance(minute == 1 ? 30s : 60s, &deck, 10s);
        EXPECT_TRUE(h.eventually([&] { return h.session->asked_.load() - asked >= minute; }));
    }
    h.advance(30s, &deck, 10s);
    EXPECT_EQ(h.session->asked_.load() - asked, 5);

    h.session->locked_ = true;
    h.shared->tick_signal().bump();
    ASSERT_TRUE(h.eventually([&] { return h.logged("AKP153-type deck sleeps"); }));
    asked = h.session->asked_.load();
    // A sleeping deck writes nothing at its tick: each second is waited for by its question.
    for (int second = 1; second <= 3; ++second) {
        h.advance(1s, &deck);
        EXPECT_TRUE(h.eventually([&] { return h.session->asked_.load() - asked >= second; }));
    }
    h.settle(deck);
    EXPECT_EQ(h.session->asked_.load() - asked, 3);
    h.session->locked_ = false;
    h.shared->tick_signal().bump();
    ASSERT_TRUE(h.eventually([&] { return h.logged("AKP153-type deck wakes"); }));
    h.settle(deck);

    profiles::Key clock_key;
    clock_key.action = Action::Clock{};
    h.shared->lock()->profile_list = main_profile(clock_key);
    core::notify_changed(*h.shared);
    ASSERT_TRUE(h.eventually([&] { return h.faces->builds() > 0; }));
    h.settle(deck);
    asked = h.session->asked_.load();
    const int built = h.faces->builds();
    for (int second = 1; second <= 3; ++second) {
        h.advance(1s, &deck);
        EXPECT_TRUE(h.eventually([&] { return h.faces->builds() - built >= second; }));
    }
    h.settle(deck);
    EXPECT_EQ(h.session->asked_.load() - asked, 0);

    // Without a sleep time the idle time can't matter: it isn't asked for at all.
    h.shared->lock()->sleep_minutes = 0;
    h.shared->tick_signal().bump();
    h.advance(120s, &deck, 10s);
    EXPECT_EQ(h.session->asked_.load() - asked, 0);
}

// Decks that connected at different moments look at their live keys at the same instants,
// the turns of the clock's seconds, so that one wake-up serves them all.
TEST(DeckBehaviour, DecksLookAtTheirLiveKeysOnTheSameWholeSeconds) {
    profiles::Key clock_key;
    clock_key.action = Action::Clock{};
    constexpr const char* kOlder = "mirabox-153-v1";
    // Before the harness, whose decks look until they have ended.
    std::mutex mutex;
    std::vector<platform::Clock::MonotonicPoint> looked;
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, clock_key}})}),
                   profile_of("Other", kOlder, {page_of("Home", {{0, clock_key}})})});
    h.faces->set([&](const Action*) {
        std::lock_guard lock(mutex);
        looked.push_back(h.clock->monotonic_now());
        return render::KeyFace{};
    });
    h.start();
    h.clock->advance(350ms);
    const auto first = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(first).shows() >= 1; }));
    h.settle(first);
    h.clock->advance(300ms);
    const auto second = h.plug(kOlder, "/dev/hidraw4", "MB1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(second).shows() >= 1; }));
    h.settle(second);
    h.settle(first);
    {
        std::lock_guard lock(mutex);
        looked.clear();
    }
    h.advance(3s, &first, 100ms);
    h.settle(second);
    std::lock_guard lock(mutex);
    EXPECT_GE(looked.size(), 6u);  // two decks, three seconds
    for (const auto at : looked) {
        const auto into = at.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(at.time_since_epoch());
        EXPECT_LT(into, 100ms) << "a look " << std::chrono::duration_cast<std::chrono::milliseconds>(into).count()
                               << " ms into a second";
    }
}

TEST(DeckBehaviour, TriggersRunWhenShownAtTheirMinuteAndOnObsChanges) {
    auto profile = profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000")}})});
    profile.triggers = {
        {profiles::WhenKinds::Shown{}, Action::Text{"hello"}},
        {profiles::WhenKinds::Shown{}, Action::Profile{"Other"}},
        {profiles::WhenKinds::Time{"8:29"}, hotkey("EARLY")},  // the minute it connects in
        {profiles::WhenKinds::Time{"8:30"}, hotkey("TIME")},
        {profiles::WhenKinds::Time{"8:45"}, hotkey("LATE")},
        {profiles::WhenKinds::Obs{"", profiles::ObsEvent::RecordingStarted, ""}, hotkey("REC")}};
    // The deck connects at 08:29:30 local time.
    ConnectedDeck c({profile});
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 1; }));
    EXPECT_EQ(c.h.actions->ran().front(), Action::Text{"hello"});
    EXPECT_TRUE(c.h.logged("Trigger on AKP153-type deck: Text { text: \"5 characters\" }"));
    EXPECT_FALSE(c.h.shared->lock()->showing.contains(kAkp153));  // the profile trigger never ran

    c.h.advance(29s, &c.deck);
    EXPECT_EQ(c.h.actions->ran().size(), 1u);
    c.h.advance(1s, &c.deck);  // 08:30
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 2; }));
    c.h.advance(30s, &c.deck);
    EXPECT_EQ(c.h.actions->ran().size(), 2u);
    // The system time is set to 08:45:10: the program tells the decks at once, and the
    // minute that was passed over runs its trigger without waiting for the next turn.
    c.h.clock->set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 7h + 45min + 10s);
    c.h.shared->tick_signal().bump();
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 3; }));

    // The first OBS state runs nothing, also when OBS comes back after being gone; the
    // start of a recording runs its trigger once.
    using devices::ObsSnapshot;
    const ObsSnapshot idle{false, false, "Game"}, recording{true, false, "Game"};
    const std::vector<std::pair<std::optional<ObsSnapshot>, std::size_t>> states = {
        {recording, 3}, {idle, 3},         {recording, 4}, {recording, 4},
        {idle, 4},      {std::nullopt, 4}, {recording, 4}};
    for (std::size_t i = 0; i < states.size(); ++i) {
        const int asked = c.h.obs->snapshots_asked.load();
        c.h.obs->set("", states[i].first);
        c.h.shared->action().obs_signal->bump();
        ASSERT_TRUE(c.h.eventually([&] { return c.h.obs->snapshots_asked.load() > asked; }));
        // The deck asks for the state before it runs what the state calls for; a wrong run
        // for a state that calls for none shows at the latest when the next state is asked.
        EXPECT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == states[i].second; }))
            << "state " << i;
        c.h.settle(c.deck);
    }
    EXPECT_EQ(c.h.actions->ran(),
              (std::vector<Action>{Action::Text{"hello"}, hotkey("TIME"), hotkey("LATE"), hotkey("REC")}));
}

TEST(DeckBehaviour, LiveKeysAreRedrawnOnlyWhenTheirFaceChanges) {
    profiles::Key clock_key;
    clock_key.action = Action::Clock{};
    std::atomic<int> minute{0};  // before the deck, which looks at its face until it has ended
    ConnectedDeck c({profile_of("Main", kAkp153, {page_of("Home", {{0, clock_key}})})});
    c.h.faces->set([&](const Action*) {
        render::KeyFace face;
        face.value = std::to_string(minute.load());
        // The tests draw without a font: the value shows as the background's colour.
        face.face_background = render::Rgb{static_cast<std::uint8_t>(100 + 50 * minute.load()), 0, 0};
        return face;
    });
    core::notify_changed(*c.h.shared);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 2; }));
    c.h.settle(c.deck);

    const auto mark = c.h.mark(c.deck);
    c.h.advance(3s, &c.deck);
    c.h.shared->action().sound_signal->bump();
    c.h.settle(c.deck);
    EXPECT_TRUE(c.h.commands_since(c.deck, mark).empty());  // not even a show

    minute = 1;
    c.h.shared->action().mic_signal->bump();
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 3; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.commands_since(c.deck, mark).size(), 2u);  // one picture, one show
}

TEST(DeckBehaviour, ReplacingTheModelEndsTheTaskWithoutTouchingTheDeck) {
    ConnectedDeck c({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000")}})})});
    const auto written = c.h.hid->written(c.deck.path).size();
    const auto reloaded = devices::builtin_device_models();  // new objects, as every reload makes
    c.h.shared->lock()->device_models = reloaded;
    core::notify_changed(*c.h.shared);
    devices::rescan_decks_after_reload(*c.h.shared, reloaded);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.logged("Ajazz AKP153E (rev. 2) disconnected"); }));
    EXPECT_EQ(c.h.hid->written(c.deck.path).size(), written);
    EXPECT_TRUE(c.h.shared->lock()->connected_decks.empty());

    // The rescan 1.5 s after the reload gives it a task with the new model.
    c.h.advance(1s, &c.deck);
    EXPECT_EQ(count(c.h.log_lines(), "Ajazz AKP153E (rev. 2) connected"), 1u);
    c.h.advance(500ms);
    ASSERT_TRUE(
        c.h.eventually([&] { return count(c.h.log_lines(), "Ajazz AKP153E (rev. 2) connected") == 2; }));
    ASSERT_TRUE(c.h.eventually([&] { return c.h.hid->open_count(c.deck.path) == 2; }));
}

TEST(DeckBehaviour, ALayerKeyShowsItsPageWhileHeldAndTheBrightnessKeyStepsTheLevel) {
    ConnectedDeck c(
        {profile_of("Main", kAkp153,
                    {page_of("Home", {{0, coloured_key("#FF0000", Action::Layer{"Fn"})},
                                      {1, coloured_key("#FF0000", Action::Brightness{})}}),
                     page_of("Fn", {{0, coloured_key("#0000FF")}, {1, coloured_key("#00FF00")}})})});
    c.h.input(c.deck, 13, 1);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 3; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.corner_seen(c.deck, 1).g > 200, true);
    c.h.input(c.deck, 13, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 4; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.corner_seen(c.deck, 1).r > 200, true);

    c.h.input(c.deck, 10, 1);  // position 1: brightness 60 -> 75, saved and sent
    c.h.input(c.deck, 10, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).brightness() == 75; }));
    EXPECT_EQ(c.h.shared->lock()->brightness, 75);
    ASSERT_TRUE(corvanel::testing::files_written(*c.h.shared));
    EXPECT_NE(read_file(c.h.dir / "settings.json").find("\"brightness\": 75"), std::string::npos);
}

TEST(DeckBehaviour, ASequenceRunsItsStepsOnTheDeckAndWaitsOnTheClock) {
    Action sequence =
        Action::Multi{{Action::Page{"next"}, Action::Wait{500}, Action::Page{"previous"}, hotkey("DONE")}};
    ConnectedDeck c({profile_of("Main", kAkp153,
                                {page_of("Home", {{0, coloured_key("#FF0000", sequence)}}),
                                 page_of("Two", {{0, coloured_key("#0000FF")}})})});
    c.h.input(c.deck, 13, 1);
    // Pressed, then page two; let go, the key shows the page's picture.
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 2; }));
    c.h.input(c.deck, 13, 0);
    c.h.settle(c.deck);
    EXPECT_GT(c.h.corner_seen(c.deck, 0).b, 200);
    c.h.advance(499ms, &c.deck);
    EXPECT_TRUE(c.h.actions->ran().empty());
    c.h.advance(1ms);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 1; }));
    c.h.settle(c.deck);
    EXPECT_GT(c.h.corner_seen(c.deck, 0).r, 200);
    EXPECT_EQ(c.h.actions->ran(), std::vector<Action>{hotkey("DONE")});
}

TEST(DeckBehaviour, ToggleAndProfileKeysChangeWhatTheDeckShows) {
    auto toggle = coloured_key("#FF0000");
    toggle.toggle = coloured_key("#00FF00");
    auto other = profile_of("Other", kAkp153, {page_of("Home", {{0, coloured_key("#0000FF")}})});
    other.triggers = {{profiles::WhenKinds::Shown{}, hotkey("SHOWN")}};
    ConnectedDeck c(
        {profile_of("Main", kAkp153,
                    {page_of("Home", {{0, toggle}, {1, coloured_key("#FF0000", Action::Profile{"Other"})}})}),
         other});
    c.h.input(c.deck, 13, 1);  // a toggle without actions still flips
    c.h.input(c.deck, 13, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == 3; }));
    c.h.settle(c.deck);
    EXPECT_GT(c.h.corner_seen(c.deck, 0).g, 200);

    c.h.input(c.deck, 10, 1);  // position 1 shows the other profile
    c.h.input(c.deck, 10, 0);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.actions->ran().size() == 1; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.actions->ran(), std::vector<Action>{hotkey("SHOWN")});
    EXPECT_GT(c.h.corner_seen(c.deck, 0).b, 200);
    EXPECT_EQ(c.h.shared->lock()->showing.at(kAkp153), "Other");
    ASSERT_TRUE(corvanel::testing::files_written(*c.h.shared));
    EXPECT_NE(read_file(c.h.dir / "settings.json").find("\"Other\""), std::string::npos);
}

TEST(DeckBehaviour, ADeckWithNothingToShowIsClearedKeyByKeyWithoutAShowAndOnlyOnce) {
    ConnectedDeck c({});  // no profile for the model
    const auto clears = [&] {
        const auto& log = c.h.deck(c.deck).log();
        return std::count_if(log.begin(), log.end(), [](const auto& l) { return l.rfind("CLE ", 0) == 0; });
    };
    // The keys are cleared one device call each: all of them, however loaded the machine.
    ASSERT_TRUE(c.h.eventually([&] { return clears() == 18; })) << clears();
    EXPECT_EQ(count(c.h.deck(c.deck).log(), "STP"), 0u);
    // A redraw of every key (a brightness change) clears no key the deck shows blank already.
    c.h.shared->lock()->brightness = 80;
    core::notify_changed(*c.h.shared);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).brightness() == 80; }));
    c.h.settle(c.deck);
    EXPECT_EQ(clears(), 18);
}

TEST(DeckBehaviour, ARedrawKeepsThePageUnlessItsProfileChangedOrThePageIsGone) {
    auto main = profile_of("Main", kAkp153,
                           {page_of("One", {{0, coloured_key("#FF0000", Action::Page{"next"})}}),
                            page_of("Two", {{0, coloured_key("#00FF00", Action::Page{"next"})}}),
                            page_of("Three", {{0, coloured_key("#0000FF")}})});
    ConnectedDeck c({main});
    for (int press = 0; press < 2; ++press) {
        c.h.input(c.deck, 13, 1);
        c.h.input(c.deck, 13, 0);
    }
    // Pressed and the next page, twice (a look overtaken by a later one of its key is not sent).
    ASSERT_TRUE(c.h.eventually([&] {
        const auto seen = c.h.sees(c.deck, 0);
        return seen && corner_colour(*seen).b > 200;  // on page three
    }));
    c.h.settle(c.deck);
    const auto shows = c.h.deck(c.deck).shows();

    const auto builds = c.h.faces->builds();
    core::notify_changed(*c.h.shared);  // nothing changed: still page three, and nothing is sent
    ASSERT_TRUE(c.h.eventually([&] { return c.h.faces->builds() > builds; }));
    c.h.settle(c.deck);
    EXPECT_EQ(c.h.deck(c.deck).shows(), shows);
    EXPECT_GT(c.h.corner_seen(c.deck, 0).b, 200);

    c.h.shared->lock()->profile_list.front().pages.pop_back();  // page three deleted
    core::notify_changed(*c.h.shared);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == shows + 1; }));
    EXPECT_GT(c.h.corner_seen(c.deck, 0).g, 200);  // the last page left

    // Another profile shown from elsewhere (not by a profile key) starts at its first page.
    c.h.shared->lock()->profile_list.push_back(profile_of(
        "Other", kAkp153,
        {page_of("One", {{0, coloured_key("#FFFFFF")}}), page_of("Two", {{0, coloured_key("#000000")}})}));
    c.h.shared->lock()->front_choice[kAkp153] = "Other";
    core::notify_changed(*c.h.shared);
    ASSERT_TRUE(c.h.eventually([&] { return c.h.deck(c.deck).shows() == shows + 2; }));
    EXPECT_GT(c.h.corner_seen(c.deck, 0).b, 200);
}

TEST(DeckBehaviour, EmptyPositionsOfAPageWithAPictureShowTheirTileOfIt) {
    // Left half red, right half blue, across the six columns of the deck.
    render::Image picture(600, 300, render::Image::rgb);
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 600; ++x) {
            auto* px = picture.pixel(x, y);
            px[0] = x < 300 ? 255 : 0;
            px[2] = x < 300 ? 0 : 255;
        }
    TempDir pictures("corvanel-page-picture");
    const auto png = render::encode_png(picture);
    ASSERT_TRUE(png);
    write_file(pictures / "wall.png", std::string(png->begin(), png->end()));
    auto page = page_of("Home", {});
    page.picture = (pictures / "wall.png").string();

    ConnectedDeck c({profile_of("Main", kAkp153, {page})});
    for (const auto& command : c.h.deck(c.deck).log()) EXPECT_NE(command.rfind("CLE", 0), 0u) << command;
    EXPECT_GT(c.h.corner_seen(c.deck, 1).r, 200);   // column 1
    EXPECT_GT(c.h.corner_seen(c.deck, 10).b, 200);  // column 4 of the second row
}

// Decks of protocol 3 report releases; older ones report presses only, so nothing of theirs
// happens at a release.
TEST(DeckBehaviour, ReleasesMuteStopAndEndLayersOnlyOnDecksThatReportThem) {
    profiles::SoundKey bell;
    bell.file = "bell.wav";
    bell.mode = profiles::SoundMode::Hold;
    for (const bool releases : {true, false}) {
        SCOPED_TRACE(releases ? "protocol 3" : "protocol 1");
        const std::string model = releases ? "ajazz-akp153e-rev2" : "mirabox-153-v1";
        DeckHarness h({profile_of("Main", model,
                                  {page_of("Home", {{0, coloured_key("#FF0000", Action::PushToTalk{})},
                                                    {1, coloured_key("#FF0000", Action::Sound{bell})},
                                                    {2, coloured_key("#FF0000", Action::Layer{"Fn"})}}),
                                   page_of("Fn", {{2, coloured_key("#0000FF", Action::Page{"back"})}})})});
        h.start();
        const auto deck = h.plug(model, "/dev/hidraw3", "D1");
        ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
        h.settle(deck);
        for (const std::uint8_t code : {13, 10, 7}) {  // positions 0, 1 and 2 on both models
            h.input(deck, code, 1);
            if (releases) h.input(deck, code, 0);  // every report of an older deck is a press
        }
        ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() >= 2; }));
        h.settle(deck);
        if (releases) {
            EXPECT_EQ(h.actions->ran(),
                      (std::vector<Action>{Action::PushToTalk{}, Action::MicMute{profiles::ToggleMode::On},
                                           Action::Sound{bell}}));
            EXPECT_EQ(h.actions->stopped(), std::vector<std::string>{"bell.wav"});
            EXPECT_GT(h.corner_seen(deck, 2).r, 200);  // the layer ended with its key
        } else {
            // The microphone stays open, the sound plays on, and the layer page stays.
            EXPECT_EQ(h.actions->ran(), (std::vector<Action>{Action::PushToTalk{}, Action::Sound{bell}}));
            EXPECT_TRUE(h.actions->stopped().empty());
            EXPECT_GT(h.corner_seen(deck, 2).b, 200);
            // The layer pushed nothing, so "back" finds no history and goes to the first page.
            h.input(deck, 7, 1);
            h.settle(deck);
            EXPECT_GT(h.corner_seen(deck, 2).r, 200);
        }
    }
}

TEST(DeckBehaviour, BackReturnsThroughThePagesShownAndAnUnknownPageKeepsThePage) {
    const auto keys = [](const std::string& colour) {
        return profiles::KeyMap{{0, coloured_key(colour, Action::Page{"next"})},
                                {1, coloured_key(colour, Action::Page{"back"})},
                                {2, coloured_key(colour, Action::Page{"Nowhere"})}};
    };
    DeckHarness h({profile_of("Main", kAkp153,
                              {page_of("One", keys("#FF0000")), page_of("Two", keys("#00FF00")),
                               page_of("Three", keys("#0000FF"))})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.settle(deck);
    const auto press = [&](std::uint8_t code) {
        h.input(deck, code, 1);
        h.input(deck, code, 0);
        h.settle(deck);
    };
    const auto page_colour = [&] {
        const auto c = h.corner_seen(deck, 0);
        return c.r > 200 ? 'R' : c.g > 200 ? 'G' : c.b > 200 ? 'B' : '?';
    };
    // On the first page with no history, "back" stays put: no redraw at all.
    auto mark = h.mark(deck);
    press(10);
    EXPECT_EQ(h.commands_since(deck, mark).size(), 4u);  // pressed and released pictures of the key
    EXPECT_EQ(page_colour(), 'R');

    press(13);
    press(13);
    EXPECT_EQ(page_colour(), 'B');
    mark = h.mark(deck);
    press(7);  // no page of that name: nothing redrawn, nothing remembered
    EXPECT_EQ(h.commands_since(deck, mark).size(), 4u);
    press(10);
    EXPECT_EQ(page_colour(), 'G');
    press(10);
    EXPECT_EQ(page_colour(), 'R');
    press(10);
    EXPECT_EQ(page_colour(), 'R');
}

TEST(DeckBehaviour, ReportsThatNoKeyTakesDoNothing) {
    auto key = coloured_key("#FF0000", Action::Hotkey{{{"A"}}});
    ConnectedDeck c({profile_of("Main", kAkp153, {page_of("Home", {{0, key}, {5, key}})})});
    const auto mark = c.h.mark(c.deck);
    c.h.input(c.deck, 16, 1);    // position 5 only shows
    c.h.input(c.deck, 0x77, 1);  // no key, button or knob
    c.h.input(c.deck, 13, 2);    // neither a press nor a release
    c.h.settle(c.deck);
    EXPECT_TRUE(c.h.commands_since(c.deck, mark).empty());
    EXPECT_TRUE(c.h.actions->ran().empty());
}

TEST(DeckBehaviour, AKnobTurnOnASleepingDeckOnlyWakesIt) {
    DeckHarness h(
        {profile_of("Main", "mirabox-n3-v3",
                    {page_of("Home", {{0, coloured_key("#FF0000")},
                                      {102, coloured_key("#FF0000", Action::Hotkey{{{"RIGHT"}}})}})})},
        [](core::MainBlock& main) { main.sleep_minutes = 1; });
    h.start();
    const auto deck = h.plug("mirabox-n3-v3", "/dev/hidraw7", "N3");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.session->idle_ms_ = 10'000'000;
    h.advance(61s, &deck);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 0; }));
    h.input(deck, 0x91, 1);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() != 0; }));
    h.settle(deck);
    EXPECT_TRUE(h.actions->ran().empty());
    h.input(deck, 0x91, 1);
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));
}

// A release that is ignored (the one after a waking press, or after a hold ran) does nothing
// at all: it doesn't mute a push-to-talk key's microphone or stop a held sound either.
TEST(DeckBehaviour, AnIgnoredReleaseNeitherMutesNorStopsASound) {
    profiles::SoundKey bell;
    bell.file = "bell.wav";
    bell.mode = profiles::SoundMode::Hold;
    auto held = coloured_key("#FF0000", Action::PushToTalk{});
    held.hold_action = Action::Text{"held"};
    DeckHarness h({profile_of("Main", kAkp153,
                              {page_of("Home", {{0, coloured_key("#FF0000", Action::PushToTalk{})},
                                                {1, coloured_key("#FF0000", Action::Sound{bell})},
                                                {2, held}})})},
                  [](core::MainBlock& main) { main.sleep_minutes = 1; });
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "D1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.session->idle_ms_ = 10'000'000;
    h.advance(61s, &deck);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 0; }));
    for (const std::uint8_t code : {13, 10}) {  // positions 0 and 1: each press only wakes
        h.input(deck, code, 1);
        h.settle(deck);
        h.input(deck, code, 0);
        h.settle(deck);
        h.session->idle_ms_ = 10'000'000;
        h.advance(61s, &deck);
        ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 0; }));
    }
    EXPECT_TRUE(h.actions->ran().empty());
    EXPECT_TRUE(h.actions->stopped().empty());

    // Held past its hold time, the key runs its hold action; its release mutes nothing.
    h.session->idle_ms_ = 0;
    h.input(deck, 7, 1);  // wakes
    h.settle(deck);
    h.input(deck, 7, 0);
    h.settle(deck);
    h.input(deck, 7, 1);
    for (int i = 0; i < 12; ++i) h.advance(50ms, &deck);
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));
    h.input(deck, 7, 0);
    h.settle(deck);
    EXPECT_EQ(h.actions->ran(), std::vector<Action>{Action::Text{"held"}});
}

// The idle time is read as the session last told it, never waited for: with a source that
// never answers (an X display that takes the connection and stays silent) asked at every
// sleep check, a press still runs its action and shows the key pressed, and the deck stays
// awake.
TEST(DeckBehaviour, AnIdleTimeThatNeverComesCostsAPressNothing) {
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))}})})},
                  [](core::MainBlock& main) { main.sleep_minutes = 5; });
    auto source = std::make_shared<platform::SettableIdleTime>();
    source->set(10'000'000);
    source->hold(true);
    h.session->keeper = std::make_shared<platform::IdleTimeKeeper>(source, h.clock);
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    ASSERT_TRUE(h.eventually([&] { return source->calls() == 1; }));
    h.advance(300s, &deck, 60s);
    EXPECT_GE(h.session->asked_.load(), 5);

    const auto mark = h.mark(deck);
    h.input(deck, 13, 1);
    const bool acted = h.eventually([&] { return h.actions->ran().size() == 1 && h.deck(deck).shows() >= 2; });
    source->hold(false);
    ASSERT_TRUE(acted);
    EXPECT_EQ(count(h.commands_since(deck, mark), "STP"), 1u);
    EXPECT_FALSE(h.logged("AKP153-type deck sleeps"));
}

// A deck woken by the program (input on the computer), by a press, or after the system
// resumed from sleep may show anything: its firmware may have blanked the screen or shown its
// own logo. Every key goes out again, pictures and clears alike, though none changed; a wake
// is logged whatever woke the deck.
TEST(DeckBehaviour, AWokenDeckIsSentItsWholePageAgain) {
    enum class Wake { Computer, Press, Resume };
    for (const auto wake : {Wake::Computer, Wake::Press, Wake::Resume}) {
        SCOPED_TRACE(static_cast<int>(wake));
        DeckHarness h({profile_of("Main", kAkp153,
                                  {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))},
                                                    {1, coloured_key("#00FF00")}})})},
                      [](core::MainBlock& main) { main.sleep_minutes = 5; });
        h.start();
        const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
        ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
        h.settle(deck);
        const auto first = h.commands_since(deck, 0);
        auto of_kind = [](const std::vector<std::string>& commands, const std::string& kind) {
            return std::count_if(commands.begin(), commands.end(),
                                 [&](const std::string& c) { return c.rfind(kind, 0) == 0; });
        };
        ASSERT_EQ(of_kind(first, "BAT "), 2);
        ASSERT_EQ(of_kind(first, "CLE "), 16);
        if (wake != Wake::Resume) {
            h.session->idle_ms_ = 10'000'000;
            h.advance(300s, &deck, 60s);
            ASSERT_TRUE(h.eventually([&] { return h.deck(deck).brightness() == 0; }));
            h.settle(deck);
        }

        const auto mark = h.mark(deck);
        const auto shows = h.deck(deck).shows();
        switch (wake) {
            case Wake::Computer:
                h.session->idle_ms_ = 0;
                h.advance(1s, &deck);
                break;
            case Wake::Press:
                h.input(deck, 13, 1);
                break;
            case Wake::Resume:
                ++h.session->resumes_;
                h.shared->tick_signal().bump();
                break;
        }
        ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == shows + 1; }));
        h.settle(deck);
        const auto again = h.commands_since(deck, mark);
        EXPECT_EQ(of_kind(again, "BAT "), 2);
        EXPECT_EQ(of_kind(again, "CLE "), 16);
        EXPECT_EQ(count(h.log_lines(), "AKP153-type deck wakes"), wake == Wake::Computer ? 1u : 0u);
        EXPECT_TRUE(h.actions->ran().empty());
    }
}

// Every resume of the system is acted on, whatever was pressed before it: the deck is sent its
// page whole. Resumes faster than that count as one: at most one whole page a second.
TEST(DeckBehaviour, EveryResumeSendsThePageWholeAtMostOnceASecond) {
    DeckHarness h({profile_of("Main", kAkp153,
                              {page_of("One", {{0, coloured_key("#FF0000", Action::Page{"next"})},
                                               {6, coloured_key("#00FF00", hotkey("A"))}}),
                               page_of("Two", {{0, coloured_key("#0000FF", Action::Page{"next"})},
                                               {6, coloured_key("#00FF00", hotkey("B"))}})})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.settle(deck);
    const auto pictures = [&](std::size_t mark) {
        const auto sent = h.commands_since(deck, mark);
        return std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.starts_with("BAT "); });
    };
    const auto resume = [&] {
        ++h.session->resumes_;
        h.shared->tick_signal().bump();
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Presses: the page turned, a key of the new page pressed and let go.
        for (const std::uint8_t code : {13, 14}) {
            h.input(deck, code, 1);
            h.input(deck, code, 0);
        }
        h.settle(deck);
        h.advance(1s, &deck);
        const auto mark = h.mark(deck);
        resume();
        ASSERT_TRUE(h.eventually([&] { return pictures(mark) == 2; }));
    }
    EXPECT_EQ(h.actions->ran().size(), 4U);

    // A resume again within the second: nothing more until the second is over, then the page.
    const auto mark = h.mark(deck);
    resume();
    h.settle(deck);
    resume();
    h.settle(deck);
    EXPECT_EQ(pictures(mark), 0);
    h.advance(1s, &deck);
    ASSERT_TRUE(h.eventually([&] { return pictures(mark) == 2; }));
    h.advance(3s, &deck);
    EXPECT_EQ(pictures(mark), 2);
}

}  // namespace
}  // namespace corvanel::testing
