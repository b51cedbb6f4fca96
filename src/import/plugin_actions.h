#pragma once

// The actions this program offers for other deck apps' action ids. The profile loader asks
// it for the id of every key it loads that was imported without an equal, so a key starts
// working once its id gets a mapping.

#include <memory>
#include <optional>
#include <string_view>

#include "profiles/records.h"
#include "profiles/storage.h"

namespace corvanel::import {

// The action for a foreign action id, or none. Comparisons are exact and case-sensitive.
std::optional<profiles::Action> map_plugin_action(std::string_view id);

// The mapping above in the form the profile loader takes; installed at start-up.
std::shared_ptr<const profiles::PluginActionMap> plugin_action_map();

}  // namespace corvanel::import
