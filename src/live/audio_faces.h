#pragma once

// The faces of audio keys: the device an output or input key switches to, the
// microphone's state and level, a Voicemeeter setting, and how far a sound has played.
// Also what the live sampler reads of the sound system each tick.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/voicemeeter.h"
#include "live/live_state.h"
#include "live/poller.h"
#include "platform/audio/audio.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::live {

// A device's readable name shortened to fit a key: "Speakers (2- USB Audio)" gives
// "USB Audio", "Studio Monitors (Realtek)" gives "Studio Monitors".
std::string short_device_name(std::string_view name);

// An audioOutput or audioInput key: the device it names or the current default, with a
// green stripe while a single-device key's device is the default.
render::KeyFace audio_device_face(const std::vector<profiles::AudioDevice>& key_devices,
                                  const std::vector<profiles::AudioDevice>& endpoints,
                                  const std::optional<std::string>& default_id);

// A micMute or pushToTalk key from the microphone's mute state (0 live, 1 muted, 2 no
// microphone) and level (0 to 10).
render::KeyFace microphone_face(bool push_to_talk, std::uint8_t mic_mute, std::uint8_t level);

// A voicemeeter key: the setting's value with the strip's name.
render::KeyFace voicemeeter_face(actions::VoicemeeterLink& link, const profiles::VoicemeeterStep& key);

// A volume key: the program's volume or "Muted" under the program's name.
render::KeyFace volume_face(LiveState& state, std::string_view app);

// What the live poller reads of the sound system (`audio` null: the session's, reached on
// the first reading).
std::shared_ptr<AudioReadings> make_audio_readings(std::shared_ptr<platform::AudioSystem> audio);

}  // namespace corvanel::live

namespace corvanel::live {

// Whether `action` is an audio device, microphone, volume or Voicemeeter key.
bool is_audio_kind(const profiles::Action& action);
// The face of such a key from the live samples (and the Voicemeeter link).
render::KeyFace audio_key_face(core::Shared& shared, const profiles::Action& action);

}  // namespace corvanel::live
