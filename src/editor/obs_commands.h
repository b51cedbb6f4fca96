#pragma once

// The editor's OBS commands: the snapshot of one connection, adding and removing
// connections, and starting OBS on this computer.

#include <vector>

#include "editor/command.h"

namespace corvanel::editor {

std::vector<Command> obs_commands();

}  // namespace corvanel::editor
