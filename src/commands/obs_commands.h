#pragma once

// The editor's OBS commands: the snapshot of one connection, adding and removing
// connections, and starting OBS on this computer.

#include <vector>

#include "commands/command.h"

namespace corvanel::commands {

std::vector<Command> obs_commands();

}  // namespace corvanel::commands
