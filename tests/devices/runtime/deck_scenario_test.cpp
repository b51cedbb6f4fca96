// The deck runtime end to end: real deck tasks on the fake HID backend, read back by the
// fake deck, on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "deck_harness.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;
using profiles::Action;

// How far a drawn colour may stray from the one asked for.
constexpr int kTolerance = 12;
constexpr const char* kAkp153 = "ajazz-akp153e-rev2";
constexpr const char* kN3 = "mirabox-n3-v3";
constexpr const char* kV1 = "mirabox-153-v1";

// Commands with the picture lengths left out ("BAT 13 2345" -> "BAT 13").
std::vector<std::string> without_lengths(std::vector<std::string> commands) {
    // rfind with a start of 0 can match only at the front, so this tests for the prefix "BAT ".
    // The cut is at the last space, so the list must still have its lengths: run twice, "BAT 13
    // 2345" would shrink to "BAT 13" and then to "BAT".
    for (auto& c : commands)
        if (c.rfind("BAT ", 0) == 0) c = c.substr(0, c.rfind(' '));
    return commands;
}

// Compares whole strings, so a picture command is found only after without_lengths has cut its
// length. It counts log lines as well as deck commands.
std::size_t count(const std::vector<std::string>& commands, const std::string& what) {
    return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), what));
}

Action hotkey(std::string key) {
    return Action::Hotkey{{{std::move(key)}}};
}

// Ties page positions to the numbers on the wire. Position 0 is device key 12 and goes out as 13,
// position 1 is device key 9 and goes out as 10. Those two are missing from the sixteen clears
// because they get pictures. The clears follow the page positions, while the pictures go out by
// rising device key, so BAT 10 comes before BAT 13.
TEST(DeckRuntime, APluggedDeckConnectsAndShowsItsFirstPage) {
    DeckHarness h({profile_of(
        "Main", kAkp153,
        {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))}, {1, coloured_key("#00FF00")}})})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    // One show proves only that the first STP has arrived. The whole log is compared below, so the
    // deck has to come to rest first, or a late command could slip in between the checks.
    h.settle(deck);

    EXPECT_TRUE(h.logged("Ajazz AKP153E (rev. 2) connected"));
    // Display start, backlight, every empty screen key cleared at once in position order,
    // then the two pictures and one show.
    EXPECT_EQ(without_lengths(h.deck(deck).log()),
              (std::vector<std::string>{"DIS",    "LIG 0",  "LIG 60", "CLE 7", "CLE 4", "CLE 1",
                                        "CLE 16", "CLE 14", "CLE 11", "CLE 8", "CLE 5", "CLE 2",
                                        "CLE 17", "CLE 15", "CLE 12", "CLE 9", "CLE 6", "CLE 3",
                                        "CLE 18", "BAT 10", "BAT 13", "STP"}));
    EXPECT_TRUE(h.deck(deck).violations().empty());
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 255, 0, 0, kTolerance));
    EXPECT_TRUE(near(h.corner_seen(deck, 1), 0, 255, 0, kTolerance));
    // The entry's key is the model id and the serial number joined by a colon, not the path, and
    // its value is the name shown to the user.
    EXPECT_EQ(h.shared->lock()->connected_decks,
              (std::map<std::string, std::string>{{"ajazz-akp153e-rev2:AK1", "Ajazz AKP153E (rev. 2)"}}));
    EXPECT_GE(h.outlet->changed.load(), 1);
}

// The shows are counted from the connection: 1 is the first page, 2 the darkened key, 3 the
// restored one. The release is sent only after the action has run, which proves that the press
// alone sets it off.
TEST(DeckRuntime, APressShowsTheKeyDarkenedRunsItsActionAndTheReleaseRestoresIt) {
    DeckHarness h(
        {profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000", hotkey("A"))}})})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    h.input(deck, 13, 1);  // position 0 is device key 12
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));
    h.settle(deck);
    EXPECT_EQ(h.actions->ran().front(), hotkey("A"));
    // A pressed key is drawn at 55 percent of its brightness: 255 * 55 / 100 is 140 in whole
    // numbers, far enough from 255 for the tolerance of 12 to tell the two apart.
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 255 * 55 / 100, 0, 0, kTolerance));

    h.input(deck, 13, 0);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 3; }));
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 255, 0, 0, kTolerance));
    // Still one action after the release, so the release redraws the key without running its
    // action again.
    EXPECT_EQ(h.actions->ran().size(), 1u);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckRuntime, AnOlderDeckReportsPressesOnlyAndActsAtOnce) {
    DeckHarness h({profile_of("Main", kV1, {page_of("Home", {{0, coloured_key("#0000FF", hotkey("B"))}})})});
    h.start();
    const auto deck = h.plug(kV1, "/dev/hidraw5", "V1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    const auto mark = h.mark(deck);
    h.input(deck, 13, 7);  // the state byte means nothing on these decks
    // One report is enough to go from one show to three, because the deck sends no release that
    // could bring the key back to normal.
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 3; }));
    // Drawn pressed, acted on, drawn normal again: two pictures of the key, two shows.
    EXPECT_EQ(without_lengths(h.commands_since(deck, mark)),
              (std::vector<std::string>{"BAT 13", "STP", "BAT 13", "STP"}));
    EXPECT_EQ(h.actions->ran(), std::vector<Action>{hotkey("B")});
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 0, 0, 255, kTolerance));
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// Page positions above 100 belong to the knobs: 102 is knob 0 turned right and 104 is knob 1
// pressed, while 6 is a plain button among the ordinary positions. Each is bound to a different
// hotkey, so the list of actions run shows which input reached which binding, and in what order.
TEST(DeckRuntime, KnobsAndButtonsActAndTheKeepAliveGoesOutEveryFifteenSeconds) {
    DeckHarness h({profile_of("Main", kN3,
                              {page_of("Home", {{102, coloured_key("#111111", hotkey("RIGHT"))},
                                                {104, coloured_key("#111111", hotkey("KNOB2"))},
                                                {6, coloured_key("#111111", hotkey("BUTTON"))}})})});
    h.start();
    const auto deck = h.plug(kN3, "/dev/hidraw7", "N3");
    ASSERT_TRUE(h.eventually([&] { return count(h.deck(deck).log(), "CONNECT") == 1; }));
    h.settle(deck);
    EXPECT_EQ(count(h.deck(deck).log(), "CONNECT"), 1u);

    h.input(deck, 0x91, 1);  // knob 0 turned right: acts at once
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));
    h.input(deck, 0x35, 1);  // knob 1 pressed
    h.input(deck, 0x35, 0);
    h.input(deck, 0x25, 1);  // the plain button at position 6
    h.input(deck, 0x25, 0);
    // Five reports have gone in by now, but only three actions may come out: the two releases add
    // none. The comparison of the full list below would catch an extra one that had already run.
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 3; }));
    EXPECT_EQ(h.actions->ran(), (std::vector<Action>{hotkey("RIGHT"), hotkey("KNOB2"), hotkey("BUTTON")}));

    h.settle(deck);
    // The clock moves only by hand, so the second CONNECT can be put down to these fifteen
    // seconds. The first belongs to the connection itself, which is why the total expected is 2.
    h.advance(15s, &deck);
    EXPECT_EQ(count(h.deck(deck).log(), "CONNECT"), 2u);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckRuntime, APageKeyRedrawsTheWholePageWithOneShow) {
    DeckHarness h(
        {profile_of("Main", kAkp153,
                    {page_of("Home", {{0, coloured_key("#FF0000", Action::Page{"next"})}}),
                     page_of("Two", {{0, coloured_key("#00FF00")}, {1, coloured_key("#0000FF")}})})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    const auto mark = h.mark(deck);
    h.input(deck, 13, 1);
    // Show 1 was the first page, show 2 is the darkened key and show 3 is the new page. The key is
    // not released here, so the page change has to come from the press.
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 3; }));
    h.settle(deck);
    const auto commands = without_lengths(h.commands_since(deck, mark));
    // The pressed key is shown, then the new page goes out whole with a single show.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 2),
              (std::vector<std::string>{"BAT 13", "STP"}));
    const std::vector<std::string> page(commands.begin() + 2, commands.end());
    EXPECT_EQ(count(page, "STP"), 1u);
    // The show must come last: a picture sent after it would stay unseen until some later show.
    EXPECT_EQ(page.back(), "STP");
    EXPECT_TRUE(near(h.corner_seen(deck, 1), 0, 0, 255, kTolerance));
    // The runtime changes pages by itself, so a page action does not reach the recorder that
    // collects the hotkeys.
    EXPECT_TRUE(h.actions->ran().empty());
}

// Follows one deck task through two losses. The first wait is 1 s and the deck is back before it
// ends. The second wait is 2 s and nothing comes back, so the task gives up and its entry leaves
// connected_decks.
TEST(DeckRuntime, AnUnpluggedDeckIsTakenBackWithinTheBackOffAndGivenUpAfterIt) {
    DeckHarness h({profile_of("Main", kAkp153,
                              {page_of("Home", {{0, coloured_key("#FF0000", Action::Page{"next"})}}),
                               page_of("Two", {{0, coloured_key("#00FF00")}})})});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    h.input(deck, 13, 1);  // to page two: pressed, the page (the released key shows it already)
    h.input(deck, 13, 0);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 3; }));
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 0, 255, 0, kTolerance));

    h.hid->unplug(deck.path);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2): HidError(Disconnected)"); }));
    // Back at another path within the wait: the same task opens it and shows page 0 (a show
    // of the new connection: the deck's screen is blank from its display start until then).
    h.hid->replug(deck.path, "/dev/hidraw9");
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) reconnecting"); }));
    // Three shows were counted before the unplugging, so more than three means that the new
    // connection has drawn too. The deck is still asked for by its first path, although it now
    // sits at /dev/hidraw9.
    ASSERT_TRUE(h.eventually([&] { return h.hid->open_count(deck.path) == 2 && h.deck(deck).shows() > 3; }));
    h.settle(deck);
    // Red is the key of the first page. The deck was left on the second, green one, so a
    // reconnection does not keep the page.
    EXPECT_TRUE(near(h.corner_seen(deck, 0), 255, 0, 0, kTolerance));
    EXPECT_EQ(h.shared->lock()->connected_decks.size(), 1u);

    // Gone for good: after the next wait (2 s now) the deck is given up.
    h.hid->unplug("/dev/hidraw9");
    // The message of the first loss is still in the log, so logged() would be true at once.
    // Counting to 2 waits for the second loss, and the clock is moved only once the task has
    // noticed it.
    ASSERT_TRUE(h.eventually([&] {
        const auto lines = h.log_lines();
        return count(lines, "Ajazz AKP153E (rev. 2): HidError(Disconnected)") == 2;
    }));
    // The two steps of one second bracket the longer wait: after the first the deck must still be
    // kept, after the second it must be given up.
    h.advance(1s);
    EXPECT_FALSE(h.logged("Ajazz AKP153E (rev. 2) disconnected"));
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) disconnected"); }));
    EXPECT_TRUE(h.shared->lock()->connected_decks.empty());
}

TEST(DeckRuntime, QuittingWhileADeckWaitsToRetryGivesItUpAfterTheWaitWithoutListing) {
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000")}})})});
    h.hid->plug(h.record_of(kAkp153, "/dev/hidraw3", "AK1"), 513, 1025);
    h.hid->fail_open("/dev/hidraw3", platform::HidError::text("Busy"));
    h.start();
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2): HidError(Busy)"); }));
    // With the failure lifted, an attempt to open the deck would succeed. That leaves the request
    // to stop as the one reason for the missing reconnection checked below.
    h.hid->fail_open("/dev/hidraw3", std::nullopt);      // it would open now
    // The 50 ms are real time, while the task's wait runs on the manual clock, which has not
    // moved. So stop_decks runs out of time and returns false, yet its request stays in force and
    // is obeyed once the clock moves on.
    EXPECT_FALSE(devices::stop_decks(*h.shared, 50ms));  // still waiting
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) disconnected"); }));
    EXPECT_FALSE(h.logged("Ajazz AKP153E (rev. 2) reconnecting"));
    EXPECT_TRUE(h.hid->written("/dev/hidraw3").empty());
    EXPECT_TRUE(h.shared->lock()->connected_decks.empty());
}

TEST(DeckRuntime, QuittingClearsEveryDeckAndSwitchesItsScreenOff) {
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000")}})}),
                   profile_of("Knobs", kN3, {page_of("Home", {{0, coloured_key("#FF0000")}})})});
    h.start();
    const auto first = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    const auto second = h.plug(kN3, "/dev/hidraw4", "N3");
    ASSERT_TRUE(h.eventually([&] { return h.deck(first).shows() == 1 && h.deck(second).shows() == 1; }));

    EXPECT_TRUE(h.quit());
    for (const auto* deck : {&first, &second}) {
        const auto& log = h.deck(*deck).log();
        // Guards the step back of two from the end of the log, which would be undefined on a
        // shorter one.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                  (std::vector<std::string>{"CLE DC", "HAN"}));
        EXPECT_TRUE(h.deck(*deck).screen_off());
    }
    EXPECT_TRUE(h.logged("Ajazz AKP153E (rev. 2) disconnected"));
    EXPECT_TRUE(h.logged("Ajazz AKP03E (rev. 2) disconnected"));
    EXPECT_TRUE(h.shared->lock()->connected_decks.empty());
}

TEST(DeckRuntime, ListingAndWatchingFailuresAreLoggedAndDecksAlreadyFoundKeepGoing) {
    {
        DeckHarness h({});
        // One failure set here brings both messages below: in the fake, a backend that can't list
        // can't watch either.
        h.hid->fail_enumerate(platform::HidError::text("No access"));
        h.start();
        ASSERT_TRUE(h.eventually([&] { return h.logged("Couldn't look for decks: HidError(No access)"); }));
        ASSERT_TRUE(h.eventually(
            [&] { return h.logged("Couldn't watch for decks being plugged in: HidError(No access)"); }));
    }
    DeckHarness h({});
    // Plugged in before the start, so the first listing finds this deck without needing a notice
    // from the watch.
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    h.hid->fail_watch(platform::HidError::text("No notices"));
    h.start();
    ASSERT_TRUE(h.eventually(
        [&] { return h.logged("Couldn't watch for decks being plugged in: HidError(No notices)"); }));
    // The harness was given no profile, so the test waits for the display start instead of for a
    // show.
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).display_started(); }));
    // Without a watch, a deck plugged in later is not found.
    const auto later = h.plug(kV1, "/dev/hidraw4", "V1");
    h.settle(later);
    EXPECT_FALSE(h.deck(later).display_started());
}

}  // namespace
}  // namespace corvanel::testing
