// Turning recorded input into steps, and the recorder's start and stop over a scripted watch.
#include "actions/recorder.h"

#include <gtest/gtest.h>

#include "desktop_world.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using platform::WatchedInput;
using profiles::Action;

using Clock = std::chrono::steady_clock;
// An arbitrary origin: the steps depend on the differences between event times, so only the
// millisecond offsets matter.
const Clock::time_point t0{};

// Letters can be passed as characters because their virtual key codes equal the capital letters;
// other keys are given by number.
RecordedEvent down(int ms, std::uint16_t vk) {
    return {t0 + std::chrono::milliseconds(ms), RecordedEvent::Key{true, vk}};
}
RecordedEvent up(int ms, std::uint16_t vk) {
    return {t0 + std::chrono::milliseconds(ms), RecordedEvent::Key{false, vk}};
}
// The cases below map 0 to the left button, 1 to the right and 2 to the middle. The default
// position is the 5, 6 that the expected clicks repeat.
RecordedEvent click(int ms, int which, int x = 5, int y = 6) {
    return {t0 + std::chrono::milliseconds(ms), RecordedEvent::Button{which, x, y}};
}
RecordedEvent wheel(int ms, int notches) {
    return {t0 + std::chrono::milliseconds(ms), RecordedEvent::Wheel{notches}};
}
Action chords(std::vector<std::vector<std::string>> c) {
    return Action::Hotkey{std::move(c)};
}
Action wait(std::uint64_t ms) {
    return Action::Wait{ms};
}

TEST(RecorderSteps, MakesChordsClicksScrollsAndWaits) {
    struct Case {
        const char* what;
        std::vector<RecordedEvent> events;
        std::vector<Action> steps;
    };
    // Keys 300 ms apart stay in one step, while a 400 ms pause splits them. That pause runs from
    // the latest merged key: C at 600 and D at 1000 give 400, not the 1000 since A. Between
    // clicks, 120 ms is dropped, 125 becomes 150 and 60000 is capped at 10000. Modifiers come out
    // as Ctrl, Shift, Alt, Win whatever the order of pressing, and a modifier makes a chord of its
    // own only if no other key was pressed with it.
    const Case cases[] = {
        {"quick typing is one step",
         {down(0, 'A'), up(10, 'A'), down(100, 'B'), up(110, 'B'), down(200, 'C')},
         {chords({{"A"}, {"B"}, {"C"}})}},
        {"a pause splits with a wait",
         {down(0, 'A'), down(100, 'B'), down(1100, 'C')},
         {chords({{"A"}, {"B"}}), wait(1000), chords({{"C"}})}},
        {"held Ctrl",
         {down(0, 0xA2), down(50, 'C'), up(60, 'C'), down(150, 'V'), up(160, 'V'), up(200, 0xA2)},
         {chords({{"Ctrl", "C"}, {"Ctrl", "V"}})}},
        {"modifiers in order",
         {down(0, 0x5B), down(1, 0xA1), down(2, 0x12), down(3, 0x11), down(4, 0x2E)},
         {chords({{"Ctrl", "Shift", "Alt", "Win", "Delete"}})}},
        {"Win alone", {down(0, 0x5B), up(50, 0x5B)}, {chords({{"Win"}})}},
        {"Ctrl then Shift released in reverse",
         {down(0, 0x11), down(10, 0x10), up(20, 0x10), up(30, 0x11)},
         {chords({{"Ctrl"}})}},
        {"auto-repeat is one chord",
         {down(0, 'X'), down(30, 'X'), down(60, 'X'), up(90, 'X')},
         {chords({{"X"}})}},
        {"gap of 120 gives no wait",
         {click(0, 0), click(120, 1)},
         {Action::Click{5, 6, profiles::MouseButton::Left},
          Action::Click{5, 6, profiles::MouseButton::Right}}},
        {"gap of 125 gives 150",
         {click(0, 0), click(125, 2)},
         {Action::Click{5, 6, profiles::MouseButton::Left}, wait(150),
          Action::Click{5, 6, profiles::MouseButton::Middle}}},
        {"long gaps give 10000",
         {click(0, 0), click(60000, 0)},
         {Action::Click{5, 6, profiles::MouseButton::Left}, wait(10000),
          Action::Click{5, 6, profiles::MouseButton::Left}}},
        {"wheel notches sum",
         {wheel(0, -1), wheel(250, -1), wheel(500, -1), wheel(750, -1), wheel(1000, -1)},
         {Action::Scroll{-5}}},
        {"a wheel after a click is a new scroll",
         {click(0, 0), wheel(10, 1), wheel(20, 1)},
         {Action::Click{5, 6, profiles::MouseButton::Left}, Action::Scroll{2}}},
        {"gaps count from the merged event",
         {down(0, 'A'), down(300, 'B'), down(600, 'C'), down(1000, 'D')},
         {chords({{"A"}, {"B"}, {"C"}}), wait(400), chords({{"D"}})}},
        {"a clock going back gives no gap",
         {click(500, 0), click(0, 0)},
         {Action::Click{5, 6, profiles::MouseButton::Left},
          Action::Click{5, 6, profiles::MouseButton::Left}}},
    };
    // EXPECT lets the remaining cases run after a failure, and the text in each case tells which
    // one it was.
    for (const auto& c : cases) EXPECT_EQ(steps_from_events(c.events), c.steps) << c.what;
}

TEST(Recorder, RecordsTheUsersInputOnlyAndStopsOnce) {
    testing::World w;
    testing::FakeDesktop desk;
    // The recorder finds its input watch through the shared state, so the fake desktop has to be
    // in place before the first start.
    w.shared->action().desktop = desk.desktop();
    ASSERT_TRUE(record_start(*w.shared));
    ASSERT_TRUE(record_start(*w.shared));  // already running: nothing changes
    WatchedInput key{WatchedInput::Kind::KeyDown, 'Q'};
    // Both rejected events would make a step if they were let through: this one differs from the
    // accepted key only in its flag, and the other is a button press in the program's own window.
    WatchedInput injected = key;
    injected.injected = true;
    WatchedInput ours{WatchedInput::Kind::Button, 0, 0, 1, 2};
    ours.own_window = true;
    desk.watch->feed(injected);
    desk.watch->feed(ours);
    desk.watch->feed(key);
    // The recorder takes its times from the world's clock and not from the fake desktop's own, so
    // advancing this one makes the 2000 ms wait in the result.
    w.clock->advance(2s);
    desk.watch->feed({WatchedInput::Kind::Wheel, 0, 0, 0, 0, -2});
    // The Q chord is there although no release was fed, since pressing the key is enough to record
    // it.
    EXPECT_EQ(
        record_stop(),
        R"([{"type":"hotkey","chords":[["Q"]]},{"type":"wait","ms":2000},{"type":"scroll","amount":-2}])");
    EXPECT_FALSE(desk.watch->running());
    // The first stop took the events with it, so a second one returns an empty list and not the
    // same steps again.
    EXPECT_EQ(record_stop(), "[]");

    // A refused start must leave no recording behind, which the empty result of stop_recording
    // below confirms.
    desk.watch->refuse_start(true);
    auto refused = record_start(*w.shared);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The desktop wouldn't let Corvanel watch the keyboard and mouse");
    EXPECT_TRUE(stop_recording().empty());
}

}  // namespace
}  // namespace corvanel::actions
