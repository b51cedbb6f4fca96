#pragma once

// The faces drawn from what the samplers took: statistics with their graphs, the track
// that plays, and script output. Each reads the live state under one lock at a time and
// never waits for a sample; a missing one shows as "—".

#include <optional>
#include <string>
#include <vector>

#include "live/live_state.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::live {

void stat_face(render::KeyFace& face, LiveState& state, const profiles::Action::Stat& stat);
void now_playing_face(render::KeyFace& face, LiveState& state);
void script_face(render::KeyFace& face, LiveState& state, const profiles::ScriptCommand& script);

// The history of one statistic as points from 0 to 1, oldest first; none with fewer than
// two samples. Percentages are scaled to 100, everything else to its largest sample.
std::optional<std::vector<float>> stat_graph(LiveState& state, profiles::StatMetric metric);

// Bytes per second in steps of 1000: "999B", "2K", "2.3M", "1.2G".
std::string format_rate(double bytes_per_second);

}  // namespace corvanel::live
