#pragma once

// Audio keys: switching the default output or input among a key's devices, muting the
// microphone (also for push-to-talk), and changing the volume of the default output or
// of one program. Also the rule by which two program names are the same program, and the
// editor's lists of devices and programs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/families.h"
#include "platform/audio/audio.h"
#include "profiles/records.h"

namespace corvanel::actions {

// The sound system of this session, made on first use and shared by everyone.
std::shared_ptr<platform::AudioSystem> session_audio();

// The key's devices that are plugged in, as the devices' current records: each key device
// by id, else by its exact name. A key that lists no devices gets every device.
std::vector<profiles::AudioDevice> match_audio_devices(const std::vector<profiles::AudioDevice>& key_devices,
                                                       const std::vector<platform::AudioEndpoint>& endpoints);

// `text` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);

// A program name trimmed, in lower case, without any trailing ".exe".
std::string normalize_program_name(std::string_view name);
bool program_names_match(std::string_view a, std::string_view b);

// Makes the next of the key's devices after the current default the default.
ActionResult cycle_default_device(platform::AudioSystem& audio, const std::vector<profiles::AudioDevice>& devices,
                                  platform::AudioFlow flow);

enum class MicChange : std::uint8_t { Unmute = 0, Mute = 1, Toggle = 2 };
ActionResult set_mic_mute(platform::AudioSystem& audio, MicChange change);

// The volume a volume key works on: the first stream of the program, or the default
// output for the empty name; none when there is nothing to read.
std::optional<platform::VolumeReading> read_volume(platform::AudioSystem& audio, std::string_view program);
ActionResult change_volume(platform::AudioSystem& audio, const profiles::Action::Volume& key);

// The family of audioOutput, audioInput, micMute, pushToTalk and volume.
std::shared_ptr<ActionFamily> make_audio_family(std::shared_ptr<platform::AudioSystem> audio);

// The editor's lists: the devices of a flow, and the programs playing sound (sorted by
// their lower-case form, names equal but for ASCII case given once).
std::vector<profiles::AudioDevice> audio_device_list(platform::AudioSystem& audio, bool capture);
std::vector<std::string> audio_app_names(platform::AudioSystem& audio);

// The Unicode lower-case form of UTF-8 text (ASCII lower case for text that isn't UTF-8).
std::string unicode_lower(std::string_view text);
// The editor's name order: a stable sort by the lower-case forms, compared byte by byte,
// then of neighbouring names equal but for ASCII case only the first.
void sort_names_ci(std::vector<std::string>& names);

}  // namespace corvanel::actions
