#pragma once

// The rules a deck task follows that need no device: which key position an input code
// stands for, which key acts there, when a time or OBS trigger is due, the brightness
// steps and the page history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/deck_services.h"
#include "devices/device_def.h"
#include "profiles/records.h"
#include "render/live_keys.h"

namespace corvanel::devices {

using render::ToggleSet;

// The first knob position, and the three positions of knob k: 100 + 3k turned left,
// 101 + 3k pressed, 102 + 3k turned right.
inline constexpr std::uint64_t kFirstKnobPosition = 100;

enum class KnobUse { TurnLeft, Press, TurnRight };
struct KnobHit {
    KnobUse use;
    std::uint64_t position;
    bool operator==(const KnobHit&) const = default;
};

// The knob input a code stands for: knobs in order, each compared with its left, right,
// then press code.
std::optional<KnobHit> knob_position(const std::vector<Knob>& knobs, std::uint8_t code);

// The position of a screen key (code = device key index + 1, looked up in the key order)
// or of a plain button (the first `buttons` entry whose hexadecimal text reads as the code).
std::optional<std::uint64_t> key_position(const DeviceDef& model, std::uint8_t code);

// Whether a found position can be pressed: it is not a display-only position.
bool is_pressable(std::optional<std::uint64_t> position, const std::vector<std::uint64_t>& display_only);

// Where the input of a code lands, knobs first: a knob turn, or a pressable position.
struct InputTarget {
    std::uint64_t position = 0;
    bool turn = false;  // a knob turn: acts at once, no release
};
std::optional<InputTarget> input_target(const DeviceDef& model, std::uint8_t code);

// The key acting at `position` of page `page` of `profile`, the second state when it is on;
// null without a profile, page or key.
const profiles::Key* effective_key(const profiles::Profile* profile, std::size_t page,
                                   const ToggleSet& toggled, std::uint64_t position);

// Whether a trigger set for `at` is due at the local time `now` ("HH:MM"): both read as
// hour and minute numbers and written again with two digits each.
bool time_trigger_due(std::string_view at, std::string_view now);

// The actions of the profile's OBS triggers on connection `connection` that the change
// from `before` to `after` sets off, in list order.
std::vector<profiles::Action> obs_trigger_actions(const profiles::Profile& profile,
                                                  const std::string& connection, const ObsSnapshot& before,
                                                  const ObsSnapshot& after);

// The actions of the profile's "shown" triggers, profile actions left out, in list order.
std::vector<profiles::Action> shown_trigger_actions(const profiles::Profile* profile);
// The actions of the profile's "time" triggers due at `now`, in list order.
std::vector<profiles::Action> time_trigger_actions(const profiles::Profile* profile, std::string_view now);
// The OBS connections the profile's OBS triggers name, each once.
std::vector<std::string> obs_trigger_connections(const profiles::Profile* profile);

// The next level of the brightness key: 25, 50, 75, 100, then 25 again.
std::uint8_t next_brightness(std::uint8_t level);

// The page history keeps this many entries; the oldest goes first.
inline constexpr std::size_t kBackStackLimit = 32;
void push_back_stack(std::vector<std::size_t>& stack, std::size_t page);

// How long a running recording or stream must be held to be stopped by this key: none when
// the key isn't such a key, doesn't ask for holding, or the output isn't running.
std::optional<std::chrono::nanoseconds> obs_hold_time(const profiles::Key* key, DeckObs& obs);

// "HH:MM" of a local time.
std::string time_of_day_text(int hour, int minute);

}  // namespace corvanel::devices
