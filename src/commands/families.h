#pragma once

// The families of editor commands, one file each; the dispatcher joins their tables.

#include <vector>

#include "commands/command.h"
#include "commands/context.h"

namespace corvanel::commands {

// overview, profile, save_profile, delete_profile, show_on_deck, set_brightness,
// test_action, glyphs, sound_files
std::vector<Command> profile_commands();
// claude_connected, claude_connect, claude_disconnect
std::vector<Command> claude_commands();
// open_profiles_folder, open_packs_folder, update_now, set_auto_update, record_start,
// record_stop, editor_place
std::vector<Command> app_commands();

}  // namespace corvanel::commands
