#pragma once

// Start-up's one call for the key actions on a Linux desktop: the X11 and Linux desktop
// services go into the shared state (for clip slots and the recorder) and the action
// worker starts with the desktop families over them.

#include "core/shared.h"

namespace corvanel::actions {

// Call once, before any deck or editor command runs an action, in place of
// `start_action_threads(shared)`.
void start_desktop_actions(core::Shared& shared);

}  // namespace corvanel::actions
