#pragma once

// The editor's OBS commands: the snapshot of one connection, adding and removing
// connections, and starting OBS on this computer.

#include <string_view>
#include <vector>

#include "commands/command.h"

namespace corvanel::commands {

std::vector<Command> obs_commands();

// What a change of the OBS connections is answered with when as many changes as may wait for
// the keyring already wait for it.
inline constexpr std::string_view kKeyringBusy =
    "Too many changes wait for your desktop's keyring to answer; try again once it does";

}  // namespace corvanel::commands
