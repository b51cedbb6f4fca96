#pragma once

// The desktop action families: keystrokes and typed text, programs and files, windows,
// and the mouse, over the desktop services of the platform layer. Start-up hands these to
// the action worker (`start_action_threads`); the pieces below are what the families, the
// clip slots and the multi-step runner share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions/families.h"
#include "keynames/key_names.h"
#include "platform/base/clock.h"
#include "platform/desktop/desktop.h"
#include "platform/base/environment.h"
#include "platform/desktop/input.h"
#include "platform/process/processes.h"
#include "profiles/records.h"

namespace corvanel::actions {

// What the desktop families reach.
struct DesktopServices {
    platform::Desktop desktop;
    std::shared_ptr<platform::Processes> processes;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<const platform::Environment> environment;
};

// The families of the worker with the desktop ones built on `services`; audio and
// Voicemeeter stay as `built_families` gives them.
ActionFamilies desktop_families(DesktopServices services);

// --- Keystrokes and typed text -------------------------------------------------------

// One key input: the code, down or up, with the extended-key flag where the key has it.
platform::KeyInput key_input(keynames::KeyCode code, bool up);

// Presses the codes in order and releases them in reverse order, in one send; an empty
// list sends nothing.
ActionResult send_key_chord(platform::InputInjector& input, const std::vector<keynames::KeyCode>& codes);

// Presses each chord of a hotkey, 30 ms apart; a name that can't be read ends it there.
ActionResult press_chords(platform::InputInjector& input, platform::Clock& clock,
                          const std::vector<std::vector<std::string>>& chords);

// Types `text`: line by line, Enter between lines, each line one send of its UTF-16 code
// units pressed and released.
ActionResult type_text(platform::InputInjector& input, std::string_view text);

// --- Programs --------------------------------------------------------------------------

// An argument text split into words by the program's own rules, never by a shell: white
// space separates words; "double" or 'single' quotes keep white space inside a word; a
// backslash outside single quotes takes the next character as it is.
std::vector<std::string> split_arguments(std::string_view text);

// A path with a leading "~" (alone or before "/") turned into the home folder.
std::string expand_home(std::string_view path, const platform::Environment& environment);

// The "{command}: {error}" text of a command that couldn't start.
std::string format_run_error(std::string_view command, std::string_view error);

}  // namespace corvanel::actions
