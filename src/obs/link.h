#pragma once

// What the rest of the program asks of the OBS link: run an OBS key's action on a
// connection, and start OBS on this computer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "core/shared.h"
#include "obs/connection.h"
#include "platform/base/clock.h"
#include "platform/process/processes.h"
#include "profiles/records.h"

namespace corvanel::obs {

// Runs `action` on the connection: resolves its references against what OBS has, and
// sends its request on a task of its own. Nothing is reported back: every failure ends as
// one log line ("{action}: OBS isn't connected", "{action}: {why}", "{action}: OBS said {}").
void run_obs_action(core::Shared& shared, const std::shared_ptr<ObsConnection>& connection,
                    profiles::ObsAction action);

// One request as an action sends it: the request type and its data as JSON text.
struct ObsRequestText {
    std::string type;
    std::string data;  // a JSON object
    bool operator==(const ObsRequestText&) const = default;
};

// What a screenshot needs besides the live state.
struct ScreenshotPlace {
    std::string_view host;  // the connection's; empty for OBS on this computer
    platform::LocalTime now;
    std::function<std::optional<std::filesystem::path>()> pictures_folder;
};

// The request for `action` (none for a stats key), or the sentence why there's none.
tl::expected<std::optional<ObsRequestText>, std::string> prepare_obs_request(const profiles::ObsAction& action,
                                                                             const ObsLive& live,
                                                                             const ScreenshotPlace& place);

// Whether OBS on this computer runs (a process called "obs", in any letter case).
bool local_obs_running(platform::Processes& processes);

// Starts OBS on this computer ("obs" found on the PATH, in its own folder) unless a
// process called "obs" already runs. Fails with "Couldn't start OBS from {folder}: {error}".
tl::expected<void, std::string> start_local_obs(platform::Processes& processes);

}  // namespace corvanel::obs
