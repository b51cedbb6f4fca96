#pragma once

// The families of editor commands, one file each; the dispatcher joins their tables.

#include <vector>

#include "commands/command.h"
#include "commands/context.h"

namespace corvanel::commands {

// overview, profile, save_profile, delete_profile, show_on_deck, set_brightness,
// test_action, glyphs, sound_files. `profile` and `save_profile` hand the page the stamp of
// the file text they read or wrote when asked (`withStamp`); a `save_profile` with a `stamp`
// (a late save) is written only over the file that stamp was made from.
std::vector<Command> profile_commands();
// claude_connected, claude_connect, claude_disconnect
std::vector<Command> claude_commands();
// open_profiles_folder, open_packs_folder, update_now, set_auto_update, record_start,
// record_stop, editor_place, editor_unsaved
std::vector<Command> app_commands();

}  // namespace corvanel::commands
