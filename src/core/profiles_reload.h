#pragma once

#include "core/shared.h"
#include "profiles/storage.h"

namespace corvanel::core {

// Reads the profiles folder again into the shared state. The profiles in memory serve as
// the last good versions of files that no longer load. Logs "\tReloaded {n} profiles" and
// each load message, replaces the list and the messages, then calls notify_changed, on
// every reload that replaces the list. The main lock is held only to copy and to swap the
// lists; call it without holding it. A command or another reload that changes the profiles
// while the folder is read (counted in profile_edits) makes it read again; if they keep
// changing it keeps the list in memory. Unsupported actions are offered to the installed
// plugin action map, or to `mapping` when one is given.
void reload_profiles(Shared& shared);
void reload_profiles(Shared& shared, const profiles::PluginActionMap& mapping);

}  // namespace corvanel::core
