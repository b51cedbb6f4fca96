/*
 * Turns a key's action into the face it shows and tells the background samplers which sources that
 * face needs. For a key with an action, live_key_face first moves the demand stamps in the live
 * state, then picks a branch by the action's kind, which fills the face here or hands over to the
 * OBS, audio, script or Claude builders. The stamps run out after 3 s, so a shown key must be
 * drawn again within that time to keep its sources wanted.
 */
#include "live/faces.h"

#include <fmt/format.h>

#include <array>

#include "actions/sound.h"
#include "actions/store.h"
#include "live/audio_faces.h"
#include "live/claude_faces.h"
#include "live/live_state.h"
#include "live/sampled_faces.h"
#include "obs/faces.h"
#include "render/icons/text.h"

namespace corvanel::live {

using profiles::Action;

namespace {

// Used with if constexpr, so a branch that reads a field is compiled just for the kinds that have
// it.
template <typename K, typename... Kinds>
constexpr bool one_of = (std::is_same_v<K, Kinds> || ...);

constexpr std::uint64_t kWantedFor = 3;  // seconds a face keeps its sources wanted
constexpr std::size_t kClipTitleChars = 14;
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};

// UTF-8 bytes after the first of a character have the form 10xxxxxx, such as the A9 in C3 A9 for
// é.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void clock_face(render::KeyFace& face, const Action::Clock& clock, platform::Clock& time) {
    static constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    const platform::LocalTime now = time.local_now();
    if (clock.twelve_hour) {
        // Hours 0 and 12 both show as 12, and 15 shows as 3.
        const int hour = now.hour % 12 == 0 ? 12 : now.hour % 12;
        face.value = fmt::format("{}:{:02}", hour, now.minute);
    } else {
        face.value = fmt::format("{:02}:{:02}", now.hour, now.minute);
    }
    if (!clock.label.empty()) {
        face.face_title = clock.label;
    } else {
        // The double modulo keeps the index within 0 to 6 whatever the weekday number: 7 gives 0
        // and -1 gives 6.
        const auto weekday = static_cast<std::size_t>(((now.weekday % 7) + 7) % 7);
        face.face_title = fmt::format("{} {}", weekdays[weekday], now.day);
    }
}

void clip_face(render::KeyFace& face, core::Shared& shared, const Action::Clip& clip) {
    const auto text = actions::clip_text(shared, clip.slot);
    if (!text) {
        face.face_title = "Hold to keep";
        return;
    }
    const std::string line = first_text_line(*text).value_or("");
    const std::string head = take_chars(line, kClipTitleChars);
    // The byte sizes differ only when characters were cut off, so a line of 14 characters stays
    // whole and one of 15 gets the ellipsis.
    face.face_title = head.size() < line.size() ? head + "…" : line;
}

// The last path component without its last extension; none when there is no last
// component. A name whose only dot is its first character, and "..", stay whole.
std::optional<std::string> file_stem(std::string_view path) {
    while (path.ends_with('/') && path.size() > 1) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The path "/" ends here, as the name after its slash is empty.
    if (name.empty() || name == "." || name == "/") return std::nullopt;
    if (name == "..") return std::string(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

}  // namespace

// Kinds without a branch, such as counters, clips and sounds, stamp nothing.
void stamp_demand(core::Shared& shared, const Action& action) {
    const auto& state = shared.action().live;
    if (!state) return;
    const std::uint64_t until = unix_seconds(*shared.action().clock) + kWantedFor;
    auto general = [&] { stamp_wanted(state->general_wanted_until, until, state->general_wanted); };
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (one_of<K, Action::Clock, Action::AudioOutput, Action::AudioInput, Action::Obs>) {
                general();
            } else if constexpr (one_of<K, Action::Stat>) {
                general();
                if (kind.metric == profiles::StatMetric::Disk) {
                    // This stamp has no bell of its own; general() rings the shared one.
                    state->drives_wanted_until.store(until, std::memory_order_relaxed);
                }
            } else if constexpr (one_of<K, Action::NowPlaying>) {
                general();
                state->now_playing_wanted_until.store(until, std::memory_order_relaxed);
            } else if constexpr (one_of<K, Action::MicMute, Action::PushToTalk>) {
                general();
                stamp_wanted(state->mic_wanted_until, until, state->mic_wanted);
            } else if constexpr (one_of<K, Action::Volume>) {
                general();
                std::string program = program_key(kind.app);
                (*state->wanted_volumes.lock())[std::move(program)] = until;
            } else if constexpr (one_of<K, Action::Script>) {
                general();
                const profiles::ScriptCommand& script = *kind;
                std::string key = script_key_text(script);
                auto scripts = state->scripts.lock();
                // Keys with the same command and arguments share one entry, so a redraw keeps the
                // result and run times already in it. try_emplace copies the key text, which
                // leaves it free to be moved below.
                auto [entry, inserted] = scripts->try_emplace(key);
                if (inserted) {
                    entry->second.key = std::move(key);
                    entry->second.command = script.command;
                    entry->second.args = script.args;
                }
                // The key drawn last sets the period and time limit of a shared entry; 0 is raised
                // to 1.
                entry->second.every = std::max<std::uint64_t>(script.every, 1);
                entry->second.timeout = std::max<std::uint64_t>(script.timeout, 1);
                entry->second.wanted_until = until;
            } else if constexpr (one_of<K, Action::ClaudeStatus>) {
                stamp_wanted(state->claude_wanted_until, until, state->claude_wanted);
            }
        },
        action.as_variant());
}

render::KeyFace live_key_face(core::Shared& shared, const Action* action, std::size_t page,
                              std::size_t page_count) {
    render::KeyFace face;
    if (action == nullptr) return face;
    stamp_demand(shared, *action);
    if (std::holds_alternative<Action::PageIndicator>(*action)) {
        // Pages count from 0, so page 0 of 3 shows as 1/3.
        face.value = fmt::format("{}/{}", page + 1, page_count);
    } else if (const auto* clock = std::get_if<Action::Clock>(action)) {
        clock_face(face, *clock, *shared.action().clock);
    } else if (const auto* counter = profiles::get_kind<Action::Counter>(action)) {
        face.value = actions::format_counter(actions::counter_value(shared, counter->name));
        face.face_title = counter->name;
    } else if (const auto* clip = std::get_if<Action::Clip>(action)) {
        clip_face(face, shared, *clip);
    } else if (const auto* sound = profiles::get_kind<Action::Sound>(action)) {
        face.face_title = file_stem(sound->file);
        face.ring_colour = kGreen;
        // Without a sound player the ring has a colour but no progress.
        if (const auto& playing = shared.action().playing_sounds) {
            face.ring_progress = actions::sound_progress(*playing, sound->file);
        }
    } else if (const auto* obs_key = profiles::get_kind<Action::Obs>(action)) {
        obs::mark_obs_wanted(shared, *obs_key);
        face = obs::obs_key_face(shared, *obs_key);
    } else if (is_audio_kind(*action)) {
        face = audio_key_face(shared, *action);
    } else if (const auto& state = shared.action().live; !state) {
        // Without a live state, every kind not handled above gets the empty face. The pointer
        // stays in scope for the rest of the chain, so the branches below can dereference it.
        return face;
    } else if (const auto* stat = std::get_if<Action::Stat>(action)) {
        stat_face(face, *state, *stat);
    } else if (std::holds_alternative<Action::NowPlaying>(*action)) {
        now_playing_face(face, *state);
    } else if (const auto* script = profiles::get_kind<Action::Script>(action)) {
        script_face(face, *state, *script);
    } else if (std::holds_alternative<Action::ClaudeStatus>(*action)) {
        claude_status_face(face, shared);
    } else if (const auto* usage = std::get_if<Action::ClaudeUsage>(action)) {
        claude_usage_face(face, shared, usage->window);
    }
    return face;
}

// Counts code points: for "héllo" and n = 2 it takes h, then C3 with its A9, and returns the 3
// bytes of "hé". A text shorter than n comes back whole.
std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < n; ++count) {
        ++end;
        while (end < text.size() && is_continuation(text[end])) ++end;
    }
    return std::string(text.substr(0, end));
}

std::optional<std::string> first_text_line(std::string_view text) {
    while (true) {
        const auto newline = text.find('\n');
        const std::string_view line = icons::trim_white_space(text.substr(0, newline));
        if (!line.empty()) return std::string(line);
        // Tested after the trimmed line, so a last line without a newline is still looked at; text
        // made of blank lines alone gives none.
        if (newline == std::string_view::npos) return std::nullopt;
        text.remove_prefix(newline + 1);
    }
}

}  // namespace corvanel::live
