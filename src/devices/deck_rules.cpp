/*
 * Turns a deck's input codes into positions and keys, and picks the trigger actions that a clock
 * time or an OBS change sets off. For an input, input_target asks knob_position first and
 * key_position second, then filters the result through is_pressable; effective_key looks up the
 * key at a position. The trigger functions walk a profile's list in order and hand back clones, so
 * the profile itself is left as it was. Nothing is kept between calls: the toggles, OBS snapshots
 * and page history all belong to the caller.
 */
#include "devices/deck_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

namespace corvanel::devices {

namespace {

// The result is a view into the caller's text and lives no longer than it does. All-blank text
// returns early, because substr with npos as its start would throw.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Splits at the first colon, and text without one has no value. Only the outer ends are trimmed,
// so a space beside the colon reaches format_time_of_day, as does a second colon within the minute
// part.
std::optional<std::string> normalised_time(std::string_view text) {
    text = trim(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return render::format_time_of_day(text.substr(0, colon), text.substr(colon + 1));
}

}  // namespace

std::optional<KnobHit> knob_position(const std::vector<Knob>& knobs, std::uint8_t code) {
    for (std::size_t k = 0; k < knobs.size(); ++k) {
        // The second knob (k = 1) has base 103: left turn 103, press 104, right turn 105. The
        // first match wins, so a code given twice belongs to the earlier knob.
        const std::uint64_t base = kFirstKnobPosition + 3 * k;
        if (knobs[k].left == code) return KnobHit{KnobUse::TurnLeft, base};
        if (knobs[k].right == code) return KnobHit{KnobUse::TurnRight, base + 2};
        if (knobs[k].press == code) return KnobHit{KnobUse::Press, base + 1};
    }
    return std::nullopt;
}

std::optional<std::uint64_t> key_position(const DeviceDef& model, std::uint8_t code) {
    // Code 0 would look for index -1, so it can only match a button.
    if (code != 0) {
        // The position is the place within key_order, not the index stored there: with the order
        // {2, 0, 1}, code 1 looks for 0 and gets position 1.
        const auto found = std::find(model.key_order.begin(), model.key_order.end(), code - 1);
        if (found != model.key_order.end())
            return static_cast<std::uint64_t>(found - model.key_order.begin());
    }
    // Reached only when no screen key matched. An entry whose text doesn't read as a hexadecimal
    // byte is passed over.
    for (const auto& [text, position] : model.buttons) {
        const auto value = read_hex_u8(text);
        if (value && *value == code) return position;
    }
    return std::nullopt;
}

// A missing position counts as not pressable, which lets input_target dereference the position
// after this one check.
bool is_pressable(std::optional<std::uint64_t> position, const std::vector<std::uint64_t>& display_only) {
    return position && std::find(display_only.begin(), display_only.end(), *position) == display_only.end();
}

std::optional<InputTarget> input_target(const DeviceDef& model, std::uint8_t code) {
    if (const auto knob = knob_position(model.knobs, code)) {
        // Turns return before the display-only check, so that list affects presses alone. A
        // display-only knob press ends here with nothing and isn't tried as a key.
        if (knob->use != KnobUse::Press) return InputTarget{knob->position, true};
        if (!is_pressable(knob->position, model.display_only)) return std::nullopt;
        return InputTarget{knob->position, false};
    }
    const auto position = key_position(model, code);
    if (!is_pressable(position, model.display_only)) return std::nullopt;
    return InputTarget{*position, false};
}

const profiles::Key* effective_key(const profiles::Profile* profile, std::size_t page,
                                   const ToggleSet& toggled, std::uint64_t position) {
    if (profile == nullptr || page >= profile->pages.size()) return nullptr;
    return render::toggled_key(profile->pages[page], page, toggled, position);
}

bool time_trigger_due(std::string_view at, std::string_view now) {
    const auto a = normalised_time(at);
    const auto b = normalised_time(now);
    // Both must have a value: two unreadable times would otherwise compare equal and fire the
    // trigger. "7:05" and "07:05" match.
    return a && b && *a == *b;
}

std::vector<profiles::Action> obs_trigger_actions(const profiles::Profile& profile,
                                                  const std::string& connection, const ObsSnapshot& before,
                                                  const ObsSnapshot& after) {
    using profiles::ObsEvent;
    std::vector<profiles::Action> actions;
    for (const auto& trigger : profile.triggers) {
        const auto* when = std::get_if<profiles::WhenKinds::Obs>(&trigger.when.as_variant());
        // The connection name must match exactly, unlike the scene name below, where case is
        // ignored.
        if (when == nullptr || when->obs != connection) continue;
        bool matches = false;
        // Each event is a change between the two snapshots, so equal snapshots set off nothing and
        // an output that was already running doesn't count as started.
        switch (when->event) {
            case ObsEvent::RecordingStarted:
                matches = !before.recording && after.recording;
                break;
            case ObsEvent::RecordingStopped:
                matches = before.recording && !after.recording;
                break;
            case ObsEvent::StreamStarted:
                matches = !before.streaming && after.streaming;
                break;
            case ObsEvent::StreamStopped:
                matches = before.streaming && !after.streaming;
                break;
            case ObsEvent::SceneChanged: {
                // Folds ASCII letters only; other bytes stay as they are, so accented letters
                // still differ by case.
                const auto lower = [](std::string s) {
                    for (auto& c : s)
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    return s;
                };
                // A trigger without a scene name matches every scene change, even one to an empty
                // name.
                matches = before.scene != after.scene &&
                          (when->scene.empty() || lower(when->scene) == lower(after.scene));
                break;
            }
        }
        if (matches) actions.push_back(profiles::clone_action(trigger.action));
    }
    return actions;
}

std::vector<profiles::Action> shown_trigger_actions(const profiles::Profile* profile) {
    std::vector<profiles::Action> actions;
    if (profile == nullptr) return actions;
    for (const auto& trigger : profile->triggers) {
        if (!std::holds_alternative<profiles::WhenKinds::Shown>(trigger.when.as_variant())) continue;
        // Profile actions are skipped for this kind only; the OBS and time functions return them.
        if (std::holds_alternative<profiles::Action::Profile>(trigger.action.as_variant())) continue;
        actions.push_back(profiles::clone_action(trigger.action));
    }
    return actions;
}

// The comparison is by minute, so a second call within the same minute returns the same actions
// again; the caller has to ask once per minute.
std::vector<profiles::Action> time_trigger_actions(const profiles::Profile* profile, std::string_view now) {
    std::vector<profiles::Action> actions;
    if (profile == nullptr) return actions;
    for (const auto& trigger : profile->triggers) {
        const auto* when = std::get_if<profiles::WhenKinds::Time>(&trigger.when.as_variant());
        if (when != nullptr && time_trigger_due(when->at, now))
            actions.push_back(profiles::clone_action(trigger.action));
    }
    return actions;
}

std::vector<std::string> obs_trigger_connections(const profiles::Profile* profile) {
    std::set<std::string> names;
    if (profile != nullptr) {
        for (const auto& trigger : profile->triggers)
            if (const auto* when = std::get_if<profiles::WhenKinds::Obs>(&trigger.when.as_variant()))
                names.insert(when->obs);
    }
    // The set drops duplicates and leaves the names sorted, not in trigger order.
    return {names.begin(), names.end()};
}

// Goes to the first step above the level, so 30 gives 50 and 50 gives 75; 100 or more wraps to 25.
std::uint8_t next_brightness(std::uint8_t level) {
    if (level < 25) return 25;
    if (level < 50) return 50;
    if (level < 75) return 75;
    if (level < 100) return 100;
    return 25;
}

void push_back_stack(std::vector<std::size_t>& stack, std::size_t page) {
    stack.push_back(page);
    // Trimmed after the push, so the newest page is kept: a 33rd entry pushes out the one at the
    // front.
    if (stack.size() > kBackStackLimit) stack.erase(stack.begin(), stack.end() - kBackStackLimit);
}

std::optional<std::chrono::nanoseconds> obs_hold_time(const profiles::Key* key, DeckObs& obs) {
    if (key == nullptr || !key->action) return std::nullopt;
    const auto* obs_key = profiles::get_kind<profiles::Action::Obs>(&key->action->as_variant());
    if (obs_key == nullptr) return std::nullopt;
    using K = profiles::ObsActionKinds;
    bool hold = false;
    bool record = false;
    std::optional<float> secs;
    if (const auto* r = std::get_if<K::Record>(&obs_key->action)) {
        // A key with mode On gets no hold time even when it asks for holding.
        hold = r->hold && r->mode != profiles::ToggleMode::On;
        record = true;
        secs = r->hold_secs;
    } else if (const auto* s = std::get_if<K::Stream>(&obs_key->action)) {
        hold = s->hold && s->mode != profiles::ToggleMode::On;
        secs = s->hold_secs;
    }
    // OBS is asked last, and only for a key that needs holding.
    if (!hold || !obs.output_active(obs_key->on, record)) return std::nullopt;
    // A hold time that isn't a finite number counts as the default.
    double seconds = secs && std::isfinite(*secs) ? *secs : 0.6;
    // The finite check has to come first, as clamp would let a NaN through to the integer
    // conversion. 0.05 becomes 0.2 and 12 becomes 5, while an infinite value has already become
    // 0.6.
    seconds = std::clamp(seconds, 0.2, 5.0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Pads without checking the range: 7 and 5 give "07:05".
std::string time_of_day_text(int hour, int minute) {
    return fmt::format("{:02}:{:02}", hour, minute);
}

}  // namespace corvanel::devices
