#pragma once

// Ending the Stream Dock app, which drives the same decks and draws over their keys: its
// processes are asked to end, and ended by force when they still run two seconds later.
// Only processes of this user are signalled, by exact program name; no shell is involved.

#include <memory>
#include <optional>
#include <string>

#include "core/shared.h"
#include "import/services.h"
#include "platform/process/processes.h"

namespace corvanel::import {

// The program file name of the first running Stream Dock process, as the process list
// gives it: a name that, lower-cased, begins with "stream dock" or is "streamdock.exe".
std::optional<std::string> find_stream_dock_process(platform::Processes& processes);

// Ends the app last seen running (the shared `stream_dock_exe`), looks for it again,
// stores what it finds and tells the editor and the menu. Blocks for the two seconds the
// app is given to close.
void quit_stream_dock_app(core::Shared& shared, const ImportServices& services);

// Runs quit_stream_dock_app on a thread of its own and returns at once.
void spawn_quit_stream_dock(std::shared_ptr<core::Shared> shared, ImportServices services);

}  // namespace corvanel::import
