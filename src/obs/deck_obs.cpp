/*
 * Looks the named connection up and copies what is asked for out of its live state under that
 * state's lock, with an unknown or disconnected OBS giving no snapshot and no active output.
 */
#include "obs/deck_obs.h"

#include "obs/connection.h"

namespace corvanel::obs {

std::optional<devices::ObsSnapshot> ObsDeckLink::snapshot(const std::string& name) {
    const auto connection = find_obs_connection(*shared_, name);
    if (!connection) return std::nullopt;
    auto live = connection->live.lock();
    if (!live->connected) return std::nullopt;
    devices::ObsSnapshot snapshot;
    snapshot.recording = live->record_state.active;
    snapshot.streaming = live->stream_state.active;
    for (const auto& scene : live->scenes) {
        // Matched by uuid, not by name; when no scene matches, `snapshot.scene` keeps its initial
        // value.
        if (uuid_text(scene.uuid) == live->program_scene_uuid) {
            snapshot.scene = scene.name;
            break;
        }
    }
    return snapshot;
}

bool ObsDeckLink::output_active(const std::string& name, bool record) {
    const auto connection = find_obs_connection(*shared_, name);
    if (!connection) return false;
    auto live = connection->live.lock();
    if (!live->connected) return false;
    return record ? live->record_state.active : live->stream_state.active;
}

}  // namespace corvanel::obs
