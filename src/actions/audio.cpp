/*
 * Carries out audio keys against a sound system passed in by reference. The family picks a
 * function by the action's type; that function reads the current default device, mute state or
 * volume, works out the new one and writes it back, so apart from the session's sound system
 * nothing is remembered between presses. Devices are matched by id and then by name, programs by a
 * normalised name, and the editor's lists go through the same device matching and case folding.
 * Failures come back as text, either worded here or passed on from the sound system.
 */
#include "actions/audio.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <mutex>

namespace corvanel::actions {

using platform::AudioFlow;
using profiles::Action;
using profiles::AudioDevice;

namespace {

tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}

// `text` without Unicode white space at either end; invalid UTF-8 is trimmed of ASCII
// white space only.
std::string_view trim_unicode(std::string_view text) {
    // Text with a NUL byte inside also fails this check, as the length is given, and so gets the
    // ASCII trimming.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return trim_ascii(text);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // Steps back by whole characters, since a white space character can take several bytes. Text
    // that is all white space has already brought begin up to end, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
        end = last;
    }
    // The result points into the caller's text and must not outlive it.
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::string lower_case(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string lower(text);
        // Bytes outside ASCII pass through unchanged, so invalid text still gets a stable form to
        // compare.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
        return lower;
    }
    std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                    &g_free);
    return lower ? std::string(lower.get()) : std::string(text);
}

// Unlike lower_case, this leaves letters outside ASCII alone even in valid UTF-8, so "É" and "é"
// stay different here.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = g_ascii_tolower(c);
    return lower;
}

class AudioFamily final : public ActionFamily {
public:
    explicit AudioFamily(std::shared_ptr<platform::AudioSystem> audio) : audio_(std::move(audio)) {}

    ActionResult run(const Action& action) override {
        // The session's sound system is looked up at run time, so a family built with null doesn't
        // create it until an audio action runs.
        platform::AudioSystem& audio = audio_ ? *audio_ : *session_audio();
        if (const auto* output = std::get_if<Action::AudioOutput>(&action)) {
            return cycle_default_device(audio, output->devices, AudioFlow::Playback);
        }
        if (const auto* input = std::get_if<Action::AudioInput>(&action)) {
            return cycle_default_device(audio, input->devices, AudioFlow::Recording);
        }
        if (const auto* mic = std::get_if<Action::MicMute>(&action)) {
            // toggle, on (mute) and off (unmute) in the order of the key's mode
            return set_mic_mute(audio, static_cast<MicChange>(2 - static_cast<int>(mic->mode)));
        }
        // Unmutes whatever the present state is; running it twice doesn't toggle back.
        if (std::holds_alternative<Action::PushToTalk>(action)) return set_mic_mute(audio, MicChange::Unmute);
        if (const auto* volume = std::get_if<Action::Volume>(&action)) return change_volume(audio, *volume);
        return fail("This isn't an audio action");
    }

private:
    std::shared_ptr<platform::AudioSystem> audio_;  // null: the session's sound system
};

}  // namespace

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::shared_ptr<platform::AudioSystem> session_audio() {
    // Kept for the life of the process, never destroyed: the action worker, which is never
    // joined, may still use it while the process ends.
    static const auto& audio = *new std::shared_ptr<platform::AudioSystem>(platform::make_pulse_audio_system());
    return audio;
}

// The result keeps the order of the key's list, which is the order cycling follows, and leaves out
// devices that aren't found. With no key devices, it takes the order of the endpoints.
std::vector<AudioDevice> match_audio_devices(const std::vector<AudioDevice>& key_devices,
                                             const std::vector<platform::AudioEndpoint>& endpoints) {
    std::vector<AudioDevice> matched;
    if (key_devices.empty()) {
        for (const auto& e : endpoints) matched.push_back({e.id, e.name});
        return matched;
    }
    for (const auto& device : key_devices) {
        // The id is looked for among all endpoints before any name is tried, so an endpoint that
        // merely shares the name can't win over the right id.
        auto found = std::find_if(endpoints.begin(), endpoints.end(),
                                  [&](const platform::AudioEndpoint& e) { return e.id == device.id; });
        // Without the check for an empty name, a device saved without one would match any endpoint
        // whose name is empty.
        if (found == endpoints.end() && !device.name.empty()) {
            found = std::find_if(endpoints.begin(), endpoints.end(),
                                 [&](const platform::AudioEndpoint& e) { return e.name == device.name; });
        }
        // Takes the endpoint's id, not the saved one: after a match by name the two differ, and
        // the caller needs the id that exists now.
        if (found != endpoints.end()) matched.push_back({found->id, found->name});
    }
    return matched;
}

std::string normalize_program_name(std::string_view name) {
    // Trimming comes first so that the suffix is really at the end, and lower case lets one
    // spelling cover all: " Game.EXE " becomes "game.exe" and then "game".
    std::string lower = lower_case(trim_unicode(name));
    while (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    return lower;
}

bool program_names_match(std::string_view a, std::string_view b) {
    return normalize_program_name(a) == normalize_program_name(b);
}

ActionResult cycle_default_device(platform::AudioSystem& audio, const std::vector<AudioDevice>& devices,
                                  AudioFlow flow) {
    const auto matched = match_audio_devices(devices, audio.endpoints(flow));
    const auto current = audio.default_endpoint(flow);
    if (matched.empty()) {
        return fail(flow == AudioFlow::Playback ? "None of this key's playback devices are plugged in"
                                                : "None of this key's microphones are plugged in");
    }
    // Stays 0 when there is no default or it isn't one of the key's devices, so the first press
    // goes to the first device.
    std::size_t target = 0;
    if (current) {
        const auto at = std::find_if(matched.begin(), matched.end(),
                                     [&](const AudioDevice& d) { return d.id == *current; });
        // The remainder wraps the end round to the start: with three devices and the last one
        // current, (2 + 1) % 3 gives 0. A single device that is already the default is set again.
        if (at != matched.end()) target = (static_cast<std::size_t>(at - matched.begin()) + 1) % matched.size();
    }
    return audio.set_default_endpoint(flow, matched[target].id);
}

ActionResult set_mic_mute(platform::AudioSystem& audio, MicChange change) {
    // Read even for plain mute and unmute, where the value isn't used, because a missing reading
    // is how an absent microphone is noticed.
    const auto reading = audio.device_volume(AudioFlow::Recording);
    if (!reading) return fail("There's no microphone to mute");
    const bool mute = change == MicChange::Toggle ? !reading->muted : change == MicChange::Mute;
    return audio.set_device_mute(AudioFlow::Recording, mute);
}

std::optional<platform::VolumeReading> read_volume(platform::AudioSystem& audio, std::string_view program) {
    if (program.empty()) return audio.device_volume(AudioFlow::Playback);
    for (const auto& stream : audio.program_streams()) {
        if (program_names_match(stream.program, program)) return stream.volume;
    }
    return std::nullopt;
}

// One reading is the base for the whole change. For a program it comes from its first stream and
// is then written to every matching stream, so streams at 0.3 and 0.8 both end at 0.4 after a step
// of 10 up.
ActionResult change_volume(platform::AudioSystem& audio, const Action::Volume& key) {
    const auto now = read_volume(audio, key.app);
    if (!now) {
        return fail(key.app.empty() ? std::string("There's no playback device")
                                    : fmt::format("{} has no sound open", key.app));
    }
    float volume = now->volume;
    bool muted = now->muted;
    // The key's step is in percent and volumes are fractions, so 5 becomes 0.05.
    const float step = static_cast<float>(key.step) / 100.0F;
    switch (key.change) {
        case profiles::VolumeChange::Mute:
            muted = !muted;
            break;
        case profiles::VolumeChange::Up:
            // Up to 100 %; a volume the server amplifies beyond that isn't turned down.
            volume = std::max(volume, std::min(volume + step, 1.0F));
            muted = false;
            break;
        case profiles::VolumeChange::Down:
            // Stops at silence, 0.03 less 0.05 giving 0, and leaves the mute state as it was,
            // whereas turning up also unmutes.
            volume = std::max(volume - step, 0.0F);
            break;
    }
    // Volume and mute are both written for every kind of change; a mute key writes back the volume
    // it read. If setting the volume fails, the mute state isn't touched.
    if (key.app.empty()) {
        if (auto set = audio.set_device_volume(AudioFlow::Playback, volume); !set) return set;
        return audio.set_device_mute(AudioFlow::Playback, muted);
    }
    for (const auto& stream : audio.program_streams()) {
        if (!program_names_match(stream.program, key.app)) continue;
        // The first failure ends the loop, so streams handled before it keep their new volume.
        if (auto set = audio.set_stream_volume(stream.index, volume); !set) return set;
        if (auto set = audio.set_stream_mute(stream.index, muted); !set) return set;
    }
    return {};
}

std::shared_ptr<ActionFamily> make_audio_family(std::shared_ptr<platform::AudioSystem> audio) {
    return std::make_shared<AudioFamily>(std::move(audio));
}

std::vector<AudioDevice> audio_device_list(platform::AudioSystem& audio, bool capture) {
    // An empty key list makes the matching return every endpoint, which is the full list wanted
    // here.
    return match_audio_devices({}, audio.endpoints(capture ? AudioFlow::Recording : AudioFlow::Playback));
}

std::vector<std::string> audio_app_names(platform::AudioSystem& audio) {
    std::vector<std::string> names;
    for (auto& stream : audio.program_streams()) names.push_back(std::move(stream.program));
    sort_names_ci(names);
    return names;
}

std::string unicode_lower(std::string_view text) { return lower_case(text); }

void sort_names_ci(std::vector<std::string>& names) {
    // Names that differ only in ASCII case have equal sort keys, and the stable sort keeps their
    // incoming order, so that order decides which spelling stays: "Firefox" before "firefox"
    // leaves "Firefox".
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return lower_case(a) < lower_case(b); });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::string& a, const std::string& b) { return ascii_lower(a) == ascii_lower(b); }),
                names.end());
}

}  // namespace corvanel::actions
