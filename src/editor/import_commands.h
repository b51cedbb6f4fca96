#pragma once

// The import family: bringing profiles across from the Stream Dock and Elgato Stream
// Deck apps, and quitting the Stream Dock app.

#include <vector>

#include "editor/command.h"

namespace corvanel::editor {

// import_stream_dock and import_elgato (tasks), quit_stream_dock (answers at once).
std::vector<Command> import_commands();

}  // namespace corvanel::editor
