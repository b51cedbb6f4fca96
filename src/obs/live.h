#pragma once

// Reading and patching one connection's `ObsLive`: the lookups every user shares, the
// changes OBS's events make, and the arithmetic of meters, bitrate and dropped frames.
// Callers hold the `live` lock; nothing here locks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obs/connection.h"

namespace corvanel::obs {

ObsLive new_obs_live();

// The 16 bytes of a uuid written as 36 hexadecimal digits with hyphens (either case).
std::optional<Uuid> parse_uuid(std::string_view text);

// By uuid text when the reference carries 36 bytes of it, else (or when that finds
// nothing) by exact name; an empty name matches nothing.
const ObsScene* find_obs_scene(const std::vector<ObsScene>& scenes, const profiles::ObsRef& ref);
const ObsInput* find_obs_input(const std::vector<ObsInput>& inputs, const profiles::ObsRef& ref);
ObsInput* find_obs_input(std::vector<ObsInput>& inputs, const profiles::ObsRef& ref);

// The filter's enabled state as 0 or 1, or 2 when the source or the filter isn't there.
std::uint8_t obs_named_state(const ObsLive& live, std::string_view source, std::string_view filter);

struct FoundSceneItem {
    const ObsScene* scene = nullptr;
    const ObsSceneItem* item = nullptr;
};
// The scene, then its item by id, else by exact name.
std::optional<FoundSceneItem> find_obs_scene_item(const ObsLive& live, const profiles::ObsRef& scene, std::int64_t id,
                                                  std::string_view name);

// Copies of the scenes whose uuid text has a preview demand, in scene order. Each demand
// is looked up by its uuid; nothing is done while there is none.
std::vector<ObsScene> wanted_preview_scenes(const ObsLive& live);

// The catalog lists of `lists` written out for the editor's snapshot under `version`, in
// one pass over them (time and memory in proportion to what they hold).
ObsCatalogText obs_catalog_text(std::uint64_t version, const ObsLive& lists);

// Gives the record's catalog lists a new version and writes them out for the editor: for
// whoever replaced the lists in place.
void renew_obs_catalog_text(ObsLive& live);

// The n-th scene counting from 1; none for 0 or past the end.
const ObsScene* scene_in_slot(const std::vector<ObsScene>& scenes, std::uint64_t slot);

// A meter level 0..10 from a linear peak: round((20 log10 p + 60) / 6), 0 for p <= 0.
std::uint8_t meter_level(double peak);

// Skipped frames as a share of all frames since the previous sample; 0 when the total
// didn't grow, and a shrinking skipped count grows by 0.
double skipped_share(std::uint32_t total, std::uint32_t skipped, std::uint32_t previous_total,
                     std::uint32_t previous_skipped);

// Stream bitrate in kbit/s between two samples of the output's byte count.
double stream_bitrate(std::uint64_t bytes, std::uint64_t previous_bytes, double seconds);

// Whole seconds of an output duration in milliseconds; 0 when negative or not finite.
std::uint64_t duration_secs(double milliseconds);

// Applies an output's state change ("OBS_WEBSOCKET_OUTPUT_STARTED", ...).
void apply_output_state(ObsOutputState& state, std::string_view output_state);

}  // namespace corvanel::obs
