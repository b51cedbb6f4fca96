/*
 * Turns raw keyboard and mouse input into a list of steps. record_start gives the desktop's input
 * watch a callback that filters and timestamps events and appends them to one process-wide list;
 * stop_recording stops the watch, passes the list to steps_from_events and empties it, and
 * record_stop writes the same result as JSON. Two locks split the state: g_slot_mutex guards
 * whether a recording runs, g_events_mutex guards the list. The callback takes only the second, so
 * it can't block on a start or stop that holds the first.
 */
#include "actions/recorder.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "json/writer.h"
#include "keynames/key_names.h"
#include "platform/base/linux_wording.h"
#include "profiles/profile_json.h"

namespace corvanel::actions {

using profiles::Action;
using namespace std::chrono_literals;

namespace {

// Both merge limits are exclusive: a scroll 299 ms after the last one joins it, one at 300 ms
// becomes a step of its own.
constexpr auto kScrollMerge = 300ms;
constexpr auto kChordMerge = 400ms;
// Caps a recorded pause, so a break of one minute becomes a wait of 10,000 ms.
constexpr std::int64_t kLongestWaitMs = 10'000;

// Keeps the watch that was started, so that stop_recording calls stop() on that same object.
struct Running {
    std::shared_ptr<platform::InputWatch> watch;
};

// The recording and its events are kept for the life of the process, never destroyed: the
// input watch's thread may still add an event while the process ends.
std::mutex g_slot_mutex;
std::optional<Running>& running_slot() {  // a recording runs exactly when this holds a watch
    static auto& slot = *new std::optional<Running>;
    return slot;
}
std::mutex g_events_mutex;
std::vector<RecordedEvent>& recorded_events() {
    static auto& events = *new std::vector<RecordedEvent>;
    return events;
}
std::atomic<bool> g_record_injected{false};

void record_input_event(RecordedEvent event) {
    std::lock_guard lock(g_events_mutex);
    recorded_events().push_back(std::move(event));
}

// The modifier name of a key code, none for other keys.
std::optional<std::string_view> modifier_name(std::uint16_t vk) {
    // Side-specific and generic codes share one name, so either Ctrl key gives the same chord. The
    // names are string literals, which is why callers may keep the views.
    switch (vk) {
        case 0x11:
        case 0xA2:
        case 0xA3:
            return "Ctrl";
        case 0x10:
        case 0xA0:
        case 0xA1:
            return "Shift";
        case 0x12:
        case 0xA4:
        case 0xA5:
            return "Alt";
        case 0x5B:
        case 0x5C:
            return "Win";
        default:
            return std::nullopt;
    }
}

// Gives the modifiers in a fixed order whatever order they were pressed in: Shift then Ctrl comes
// out as Ctrl, Shift.
std::vector<std::string> ordered_modifiers(const std::vector<std::string_view>& held) {
    std::vector<std::string> out;
    for (std::string_view name : {"Ctrl", "Shift", "Alt", "Win"}) {
        if (std::find(held.begin(), held.end(), name) != held.end()) out.emplace_back(name);
    }
    return out;
}

}  // namespace

std::vector<Action> steps_from_events(const std::vector<RecordedEvent>& events) {
    // Key codes serve to spot repeats, modifier names to build chords; the names stay in the order
    // they were pressed.
    std::vector<std::uint16_t> held_codes;
    std::vector<std::string_view> held_modifiers;
    // True once a key has made a chord since the last modifier press; decides whether a modifier's
    // release counts as a tap of its own.
    bool used = false;
    std::vector<Action> steps;
    std::optional<std::chrono::steady_clock::time_point> last_time;

    // Merges the step into the previous one when both are scrolls or both hotkeys and close enough
    // in time; otherwise appends it, with a wait before it if the gap is long enough.
    auto add_step = [&](Action step, std::chrono::steady_clock::time_point time) {
        std::chrono::milliseconds gap{0};
        // A time that isn't later than the last one leaves the gap at zero, so it never goes
        // negative.
        if (last_time && time > *last_time)
            gap = std::chrono::duration_cast<std::chrono::milliseconds>(time - *last_time);
        const bool has_previous = last_time.has_value();
        // Moves on even when the step is merged below, so gaps count from the latest event:
        // scrolls at 0, 200 and 400 ms all become one step.
        last_time = time;
        if (!steps.empty()) {
            auto& previous = steps.back();
            if (auto* scroll = std::get_if<Action::Scroll>(&step); scroll && gap < kScrollMerge) {
                if (auto* prev = std::get_if<Action::Scroll>(&previous)) {
                    // Added as unsigned because signed overflow is undefined; the sum wraps
                    // instead. Notches of 3 and -1 still give 2.
                    prev->amount = static_cast<std::int32_t>(static_cast<std::uint32_t>(prev->amount) +
                                                             static_cast<std::uint32_t>(scroll->amount));
                    return;
                }
            }
            if (auto* hotkey = std::get_if<Action::Hotkey>(&step); hotkey && gap < kChordMerge) {
                if (auto* prev = std::get_if<Action::Hotkey>(&previous)) {
                    // Each hotkey step passed in holds exactly one chord, so taking the front one
                    // loses nothing.
                    prev->chords.push_back(std::move(hotkey->chords.front()));
                    return;
                }
            }
        }
        if (has_previous && !steps.empty()) {
            // Caps the gap and rounds it to the nearest 50 ms: 124 becomes 100 and is dropped
            // below, 125 becomes 150 and is kept, 12,000 becomes 10,000.
            const std::int64_t w = (std::min<std::int64_t>(gap.count(), kLongestWaitMs) + 25) / 50 * 50;
            if (w > 149) steps.emplace_back(Action::Wait{static_cast<std::uint64_t>(w)});
        }
        steps.push_back(std::move(step));
    };

    for (const auto& event : events) {
        if (const auto* key = std::get_if<RecordedEvent::Key>(&event.what)) {
            const auto held = std::find(held_codes.begin(), held_codes.end(), key->vk);
            const auto modifier = modifier_name(key->vk);
            if (key->down) {
                if (held != held_codes.end()) continue;  // key repeat
                held_codes.push_back(key->vk);
                if (modifier) {
                    if (std::find(held_modifiers.begin(), held_modifiers.end(), *modifier) ==
                        held_modifiers.end()) {
                        held_modifiers.push_back(*modifier);
                    }
                    // A fresh modifier press starts over: until another key follows, its release
                    // may still count as a tap.
                    used = false;
                    continue;
                }
                auto chord = ordered_modifiers(held_modifiers);
                chord.push_back(keynames::vk_key_name(key->vk));
                // A chord is made when its key goes down, so the key's later release adds no step.
                add_step(Action::Hotkey{{std::move(chord)}}, event.time);
                used = true;
            } else {
                // Forgetting the code on release lets the next press count as new rather than as a
                // repeat.
                if (held != held_codes.end()) held_codes.erase(held);
                if (!modifier) continue;
                const auto at = std::find(held_modifiers.begin(), held_modifiers.end(), *modifier);
                if (at == held_modifiers.end()) continue;
                // The modifier already took part in a chord: Ctrl down, C down, C up, Ctrl up
                // gives just Ctrl+C.
                if (used) {
                    held_modifiers.erase(at);
                } else if (at + 1 == held_modifiers.end()) {
                    // Read before the erase, which changes the size. A lone modifier becomes a
                    // step at its release, since only then is it known that no key followed.
                    const bool alone = held_modifiers.size() == 1;
                    held_modifiers.erase(at);
                    if (alone) add_step(Action::Hotkey{{{std::string(*modifier)}}}, event.time);
                    used = false;
                } else {
                    held_modifiers.erase(at);
                }
            }
        } else if (const auto* button = std::get_if<RecordedEvent::Button>(&event.what)) {
            const auto which = button->which == 1   ? profiles::MouseButton::Right
                               : button->which == 2 ? profiles::MouseButton::Middle
                                                    : profiles::MouseButton::Left;
            add_step(Action::Click{button->x, button->y, which}, event.time);
        } else if (const auto* wheel = std::get_if<RecordedEvent::Wheel>(&event.what)) {
            add_step(Action::Scroll{wheel->notches}, event.time);
        }
    }
    return steps;
}

tl::expected<void, std::string> record_start(core::Shared& shared) {
    std::lock_guard slot(g_slot_mutex);
    // A second start succeeds and leaves the running recording's events alone, which is why this
    // comes before the clearing.
    if (running_slot()) return {};
    {
        // Emptied before the watch starts, so that the first new events aren't wiped.
        std::lock_guard lock(g_events_mutex);
        recorded_events().clear();
    }
    auto watch = shared.action().desktop.watch;
    auto clock = shared.action().clock;
    if (!watch) return tl::unexpected(std::string(platform::linux_wording::kWouldntWatch));
    // The callback holds its own copy of the clock and reaches the list through
    // record_input_event, so it depends on nothing local to this call.
    auto started = watch->start([clock](const platform::WatchedInput& input) {
        if (input.own_window || (input.injected && !g_record_injected)) return;
        // The time is taken as the input arrives; the empty Key only fills the variant until the
        // switch sets the real content.
        RecordedEvent event{clock->monotonic_now(), RecordedEvent::Key{}};
        switch (input.kind) {
            case platform::WatchedInput::Kind::KeyDown:
                event.what = RecordedEvent::Key{true, input.vk};
                break;
            case platform::WatchedInput::Kind::KeyUp:
                event.what = RecordedEvent::Key{false, input.vk};
                break;
            case platform::WatchedInput::Kind::Button:
                event.what = RecordedEvent::Button{input.button, input.x, input.y};
                break;
            case platform::WatchedInput::Kind::Wheel:
                event.what = RecordedEvent::Wheel{input.notches};
                break;
        }
        record_input_event(std::move(event));
    });
    if (!started) return tl::unexpected(std::string(platform::linux_wording::kWouldntWatch));
    // Set only after a successful start, so a failed one leaves the slot empty and can be tried
    // again.
    running_slot() = Running{std::move(watch)};
    return {};
}

std::vector<Action> stop_recording() {
    {
        // The slot lock ends with this block, before the events lock is taken, and stop() runs
        // without the events lock, so a callback that is still adding an event can finish.
        std::lock_guard slot(g_slot_mutex);
        if (running_slot()) {
            running_slot()->watch->stop();
            running_slot().reset();
        }
    }
    std::lock_guard lock(g_events_mutex);
    auto steps = steps_from_events(recorded_events());
    recorded_events().clear();
    return steps;
}

std::string record_stop() {
    // Without events the result is an empty JSON array.
    const auto steps = stop_recording();
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& step : steps) profiles::write_action(w, step);
    w.end_array();
    return w.take();
}

void record_injected_input(bool record) {
    // Atomic and read for each event, so a change takes effect even in a running recording.
    g_record_injected = record;
}

}  // namespace corvanel::actions
