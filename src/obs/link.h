#pragma once

// What the rest of the program asks of the OBS link: run an OBS key's action on a
// connection, and start OBS on this computer.

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "core/shared.h"
#include "obs/connection.h"
#include "platform/processes.h"
#include "profiles/records.h"

namespace corvanel::obs {

// Runs `action` on the connection, or starts the request for it. Nothing is reported
// back: every failure ends as one log line ("{action}: OBS isn't connected" while no
// client is connected).
void run_obs_action(const std::shared_ptr<ObsConnection>& connection, profiles::ObsAction action);

// Starts OBS on this computer ("obs" found on the PATH, in its own folder) unless a
// process called "obs" already runs. Fails with "Couldn't start OBS from {folder}: {error}".
tl::expected<void, std::string> start_local_obs(platform::Processes& processes);

}  // namespace corvanel::obs
