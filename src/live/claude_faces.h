#pragma once

// The faces of the Claude keys: the status face the status thread published, and the
// usage of one of Claude Code's rate-limit windows, read from the "status.json" that the
// link's status line command keeps in the data folder.

#include <cstdint>
#include <string>

#include "core/shared.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::live {

// The largest "status.json" that is read.
inline constexpr std::uint64_t max_claude_status_bytes = 1024 * 1024;

void claude_status_face(render::KeyFace& face, core::Shared& shared);
void claude_usage_face(render::KeyFace& face, core::Shared& shared, profiles::UsageWindow window);

// The time left until a window resets, from whole minutes: "1d 2h", "1h 0m", "0m".
std::string usage_time_left(std::uint64_t minutes);

}  // namespace corvanel::live
