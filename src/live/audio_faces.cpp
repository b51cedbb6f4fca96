/*
 * Turns sound readings into key faces made of a title, value, glyph, meter and colored stripe.
 * audio_key_face picks the builder for an action: device, volume and microphone faces come from
 * the samples held in LiveState, while a Voicemeeter face asks its link directly.
 * SoundSystemReadings works on the other side, fetching devices, defaults, mute and volume from
 * the audio system behind the AudioReadings interface. Both sides use the same mute code: 1 is
 * muted, 0 is not muted, and a higher number means there is no reading.
 */
#include "live/audio_faces.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "actions/audio.h"
#include "json/utf8.h"
#include "platform/base/linux_wording.h"

namespace corvanel::live {

namespace {

constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};
constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values, so each char passes through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool is_generic_device_word(std::string_view word) {
    static constexpr std::array<std::string_view, 7> generic{
        "speaker", "speakers", "headset", "headphones", "microphone", "microphone array", "line in"};
    const std::string lower = ascii_lower(actions::trim_ascii(word));
    return std::find(generic.begin(), generic.end(), lower) != generic.end();
}

// The strip's or bus's name from its target: "Strip[0]" gives "Strip 1".
std::string target_display_name(std::string_view target) {
    std::string_view name = actions::trim_ascii(target);
    while (name.ends_with(']')) name.remove_suffix(1);
    const auto bracket = name.find('[');
    // Without a bracket the target is returned as it was given, untrimmed.
    if (bracket == std::string_view::npos) return std::string(target);
    const std::string_view before = name.substr(0, bracket);
    std::string_view after = name.substr(bracket + 1);
    std::string_view digits = after.starts_with('+') ? after.substr(1) : after;
    // At most 18 digits, so the number fits 64 bits and stoull can't throw. Numbers count from 0
    // in the target and from 1 on the key; anything else in the brackets is shown as it stands, so
    // "Bus[A1]" gives "Bus A1".
    if (!digits.empty() && digits.size() <= 18 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fmt::format("{} {}", before, std::stoull(std::string(digits)) + 1);
    }
    return fmt::format("{} {}", before, after);
}

}  // namespace

// Prefers the part before " (", unless that is only a generic word, in which case the part in
// parentheses tells more. "Desk Mic (USB Audio)" gives "Desk Mic", while "Speakers (2- USB Audio)"
// gives "USB Audio": the closing parenthesis goes first, then the "2- " in front.
std::string short_device_name(std::string_view name) {
    const auto split = name.find(" (");
    if (split == std::string_view::npos) return std::string(actions::trim_ascii(name));
    const std::string_view first = name.substr(0, split);
    if (!is_generic_device_word(first)) return std::string(actions::trim_ascii(first));
    std::string_view detail = name.substr(split + 2);
    // Removes one parenthesis only, so a detail that itself ends in parentheses keeps its own.
    if (detail.ends_with(')')) detail.remove_suffix(1);
    const auto dash = detail.find("- ");
    // `dash > 0` is needed because all_of is true for an empty range, which would let a leading "-
    // " count as a number.
    if (dash != std::string_view::npos && dash > 0 &&
        std::all_of(detail.begin(), detail.begin() + static_cast<std::ptrdiff_t>(dash),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        detail = detail.substr(dash + 2);
    }
    return std::string(actions::trim_ascii(detail));
}

// A key with one device is about that device: it shows the configured name when nothing matches,
// otherwise the matched endpoint's name, with a green stripe when a match is the current default.
// A key with several devices, or none, shows the current default whether or not it is among them.
// With no default, or one that isn't in `endpoints`, such a key keeps an empty title.
render::KeyFace audio_device_face(const std::vector<profiles::AudioDevice>& key_devices,
                                  const std::vector<profiles::AudioDevice>& endpoints,
                                  const std::optional<std::string>& default_id) {
    std::vector<platform::AudioEndpoint> listed;
    for (const auto& e : endpoints) listed.push_back({e.id, e.name});
    const auto matched = actions::match_audio_devices(key_devices, listed);
    const profiles::AudioDevice* current = nullptr;
    if (default_id) {
        const auto found = std::find_if(endpoints.begin(), endpoints.end(),
                                        [&](const profiles::AudioDevice& e) { return e.id == *default_id; });
        // Points into `endpoints`, so it is good only while the caller's list stays unchanged.
        if (found != endpoints.end()) current = &*found;
    }
    render::KeyFace face;
    const bool single = key_devices.size() == 1;
    if (single && matched.empty()) {
        face.face_title = short_device_name(key_devices.front().name);
    } else if (single) {
        const auto is_default = current && std::any_of(matched.begin(), matched.end(), [&](const auto& d) {
                                    return d.id == current->id;
                                });
        face.face_title = short_device_name(is_default ? current->name : matched.front().name);
        if (is_default) face.stripe = kGreen;
    } else if (current) {
        face.face_title = short_device_name(current->name);
    }
    return face;
}

// With push-to-talk, muted is the resting state, so it gets a hint in place of the red stripe. The
// level is shown only while the microphone is live; a mute code other than 0 or 1 gives "No mic"
// for both kinds of key.
render::KeyFace microphone_face(bool push_to_talk, std::uint8_t mic_mute, std::uint8_t level) {
    render::KeyFace face;
    if (mic_mute == 1) {
        face.face_title = push_to_talk ? "Hold to talk" : "Muted";
        face.face_glyph = "mic-off";
        if (!push_to_talk) face.stripe = kRed;
    } else if (mic_mute == 0) {
        face.face_title = push_to_talk ? "Talking" : "Mic on";
        face.meter = level;
    } else {
        face.face_title = "No mic";
    }
    return face;
}

render::KeyFace voicemeeter_face(actions::VoicemeeterLink& link, const profiles::VoicemeeterStep& key) {
    render::KeyFace face;
    const auto reading = link.read(key.target, key.control);
    if (!reading) {
        face.value = "—";
        face.face_title = "Voicemeeter";
        return face;
    }
    // The library's text is meant to be UTF-8; bytes that aren't show as replacement marks.
    const std::string label(actions::trim_ascii(json::lossy_utf8(reading->label)));
    // An empty or blank label falls back on the target, so "Strip[0]" shows as "Strip 1".
    const std::string name = label.empty() ? target_display_name(key.target) : label;
    // Judged without surrounding spaces, as a press judges it.
    const std::string control = ascii_lower(actions::trim_ascii(key.control));
    const float v = reading->value;
    if (control == "mute") {
        face.face_title = name;
        // Switches arrive as floats, so 0.5 is the line between off and on, here and for the other
        // controls below.
        if (v >= 0.5F) {
            face.stripe = kRed;
            face.face_glyph = "volume-x";
        }
    } else if (control == "gain") {
        face.face_title = name;
        // Small values are set to plain zero because -0.3 would otherwise print as "-0 dB".
        face.value = fmt::format("{:.0f} dB", std::fabs(v) < 0.5F ? 0.0F : v);
    } else {
        face.face_title = fmt::format("{} → {}", name, key.control);
        // Red is kept for mute; other controls that are on get green.
        if (v >= 0.5F) face.stripe = kGreen;
    }
    return face;
}

render::KeyFace volume_face(LiveState& state, std::string_view app) {
    render::KeyFace face;
    std::string_view title = app;
    while (title.ends_with(".exe")) title.remove_suffix(4);
    while (title.ends_with(".EXE")) title.remove_suffix(4);
    face.face_title = app.empty() ? std::string(platform::linux_wording::kDefaultOutputVolume) : std::string(title);
    // The lookup uses the key made from the full `app`, not the shortened title.
    const std::string program = program_key(app);
    // Held until the function returns, because `found` points into the map this lock guards.
    auto samples = state.samples.lock();
    const auto found = samples->volumes.find(program);
    // A program that has no sample yet and one whose mute code says there is no reading look the
    // same.
    if (found == samples->volumes.end() || found->second.muted > 1) {
        face.value = "—";
    } else if (found->second.muted == 1) {
        face.value = "Muted";
        face.stripe = kRed;
    } else {
        // Volume is a fraction: 0.42 shows as "42%".
        face.value = fmt::format("{:.0f}%", found->second.volume * 100.0F);
    }
    return face;
}

namespace {

class SoundSystemReadings final : public AudioReadings {
public:
    explicit SoundSystemReadings(std::shared_ptr<platform::AudioSystem> audio) : audio_(std::move(audio)) {}

    std::vector<profiles::AudioDevice> endpoints(bool capture) override {
        return actions::audio_device_list(audio(), capture);
    }
    std::optional<std::string> default_endpoint(bool capture) override {
        return audio().default_endpoint(capture ? platform::AudioFlow::Recording : platform::AudioFlow::Playback);
    }
    std::uint8_t microphone_mute() override {
        const auto mic = audio().device_volume(platform::AudioFlow::Recording);
        // 2 stands for no recording volume to read, which microphone_face shows as "No mic".
        return mic ? static_cast<std::uint8_t>(mic->muted ? 1 : 0) : 2;
    }
    std::optional<VolumeState> read_volume(std::string_view program) override {
        const auto reading = actions::read_volume(audio(), program);
        if (!reading) return std::nullopt;
        return VolumeState{reading->volume, static_cast<std::uint8_t>(reading->muted ? 1 : 0)};
    }

private:
    // Opens the session's audio on first use when none was passed in, and keeps it for later
    // readings. There is no lock here, so calls from a second thread could race on `audio_`.
    platform::AudioSystem& audio() {
        if (!audio_) audio_ = actions::session_audio();
        return *audio_;
    }
    std::shared_ptr<platform::AudioSystem> audio_;  // only the poller's thread reads it
};

}  // namespace

// `audio` may be null; the session's audio is then opened by the first reading and not here.
std::shared_ptr<AudioReadings> make_audio_readings(std::shared_ptr<platform::AudioSystem> audio) {
    return std::make_shared<SoundSystemReadings>(std::move(audio));
}

}  // namespace corvanel::live

namespace corvanel::live {

// Lists the kinds audio_key_face can draw. A new audio kind needs a branch there as well, since
// whatever that function doesn't recognize ends up with the microphone face.
bool is_audio_kind(const profiles::Action& action) {
    using profiles::Action;
    return std::holds_alternative<Action::AudioOutput>(action) || std::holds_alternative<Action::AudioInput>(action) ||
           std::holds_alternative<Action::MicMute>(action) || std::holds_alternative<Action::PushToTalk>(action) ||
           std::holds_alternative<Action::Volume>(action) || std::holds_alternative<Action::Voicemeeter>(action);
}

render::KeyFace audio_key_face(core::Shared& shared, const profiles::Action& action) {
    using profiles::Action;
    // Comes before the state check because this face needs no samples and can be drawn without
    // live state.
    if (const auto* key = profiles::get_kind<Action::Voicemeeter>(&action)) {
        return voicemeeter_face(actions::voicemeeter_link(), *key);
    }
    const auto& state = shared.action().live;
    if (!state) return {};
    if (const auto* output = std::get_if<Action::AudioOutput>(&action)) {
        // The lock stays held while the face is built, since audio_device_face gets references
        // into the samples.
        auto samples = state->samples.lock();
        return audio_device_face(output->devices, samples->output_endpoints, samples->default_output);
    }
    // volume_face locks the samples itself, so the lock is not taken here first.
    if (const auto* volume = std::get_if<Action::Volume>(&action)) return volume_face(*state, volume->app);
    if (const auto* input = std::get_if<Action::AudioInput>(&action)) {
        auto samples = state->samples.lock();
        return audio_device_face(input->devices, samples->input_endpoints, samples->default_input);
    }
    // Copies the mute code and releases the lock within this statement. The level is a separate
    // atomic, so the two may come from slightly different moments; relaxed order is enough because
    // no other data depends on it.
    const std::uint8_t mic_mute = state->samples.lock()->mic_mute;
    return microphone_face(std::holds_alternative<Action::PushToTalk>(action), mic_mute,
                           state->mic_level.load(std::memory_order_relaxed));
}

}  // namespace corvanel::live
