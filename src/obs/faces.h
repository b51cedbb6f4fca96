#pragma once

// What OBS keys show, what they ask the client session to fetch, and the editor's OBS
// snapshot (`obs_info`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared.h"
#include "obs/connection.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::obs {

// Marks what the key's face needs for the next 3 s: a scene's preview, meters or statistics.
void mark_obs_wanted(core::Shared& shared, const profiles::ObsKey& key);

// The key's face from its connection's live state; never waits, never fails.
render::KeyFace obs_key_face(core::Shared& shared, const profiles::ObsKey& key);

render::KeyFace obs_timecode_face(const ObsOutputState& state, std::string_view label, std::string_view idle);
render::KeyFace obs_missing_face(std::string_view name, std::string_view pick);
render::KeyFace obs_stats_face(profiles::ObsStat metric, const ObsLive& live);

// The editor's snapshot of one connection as compact JSON text; keeps the connection
// wanted for 60 s. A connection whose password is kept only until the program quits says so
// ("passwordNote"). An unknown name is an answer ("There's no OBS called {}"), not an error.
// With `held`, the catalog version the editor holds, the answer ends with "catalog", the
// version of the catalog it describes, and leaves the catalog's lists and maps out when
// that is the version held (the empty catalog is version 0).
std::string obs_status_snapshot(core::Shared& shared, std::string_view name,
                                std::optional<std::uint64_t> held = std::nullopt);

}  // namespace corvanel::obs
