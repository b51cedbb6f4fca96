#pragma once

// The editor's picture of the whole system: deck models and which are connected, the
// profiles, what each deck shows, settings, the update state and the themes, taken as one
// snapshot.

#include <cstdint>
#include <string>

#include "commands/context.h"

namespace corvanel::commands {

// The most `sizes` entries written for one deck model. Real decks have a few dozen keys;
// a model file claiming a bigger grid gets this many, so it can't make the answer grow
// without bound.
inline constexpr std::uint64_t kMaxOverviewKeys = 1024;

// The overview as compact JSON text.
std::string overview_text(EditorContext& context);

}  // namespace corvanel::commands
