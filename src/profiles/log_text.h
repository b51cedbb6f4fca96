#pragma once

// The one-line text by which log lines name an action: the in-memory names of its kind and
// members with their values, such as Click { x: 10, y: 20, button: Left }.

#include <string>

#include "profiles/records.h"

namespace corvanel::profiles {

void fmt_action_debug(const Action& action, std::string& out);
void fmt_sound_key_debug(const SoundKey& key, std::string& out);
void fmt_audio_device_debug(const AudioDevice& device, std::string& out);
void fmt_obs_key_debug(const ObsKey& key, std::string& out);
void fmt_obs_action_debug(const ObsAction& action, std::string& out);

// Replaces what must not reach the log: an app's arguments and each argument of a run or
// script action by "…", a typed text by its length ("5 characters"), in every step of a
// multi action too.
void redact_action_for_log(Action& action);

// The text log lines show for an action: a redacted copy, formatted.
std::string action_log_text(const Action& action);

}  // namespace corvanel::profiles
