#pragma once

// The OBS connections the program knows: one for OBS on this computer (empty name and
// host) and one per connection of the settings. Each holds what its client keeps of OBS
// (`ObsLive`), the client while one is connected, and an action parked until it connects.
// Every part has a lock of its own; holders copy what they need and let go at once.

#include <array>
#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/guarded.h"
#include "base/signal.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "core/shared.h"
#include "platform/base/clock.h"
#include "profiles/records.h"
#include "render/image.h"

namespace corvanel::obs {

using Instant = platform::Clock::MonotonicPoint;
using Uuid = std::array<std::uint8_t, 16>;

struct ObsScene {
    std::string name;
    Uuid uuid{};
    bool operator==(const ObsScene&) const = default;
};

// An input; `state` means muted (1) or not (0) in the input list, and idle (0), playing
// (1) or paused (2) in the media list.
struct ObsInput {
    std::string name;
    Uuid uuid{};
    std::uint8_t state = 0;
    bool operator==(const ObsInput&) const = default;
};

struct ObsSceneItem {
    std::string name;
    std::int64_t id = 0;
    bool enabled = false;
    bool operator==(const ObsSceneItem&) const = default;
};

struct ObsFilter {
    std::string name;
    bool enabled = false;
    bool operator==(const ObsFilter&) const = default;
};

// A recording or streaming output: running seconds, and whether it runs, is paused or
// is in trouble (its stripe turns amber).
struct ObsOutputState {
    std::uint64_t secs = 0;
    bool active = false;
    bool paused = false;
    bool warning = false;
    bool operator==(const ObsOutputState&) const = default;
};

struct ObsStatsSample {
    double fps = 0;
    double dropped = 0;  // percent
    double cpu = 0;      // percent
    double disk_free_gb = 0;
    bool operator==(const ObsStatsSample&) const = default;
};

// The catalog part of the editor's snapshot as JSON text, written once per catalog
// version by whoever replaces the catalog (never by the editor's own poll): the members
// before "hosts" and those after it. Texts that are absent stand for the empty catalog.
struct ObsCatalogText {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> before_hosts;
    std::shared_ptr<const std::string> after_hosts;
};

// The status a session ends with when nothing wants the connection (or it was removed).
inline constexpr std::string_view kObsUnwantedStatus = "Connects when a key uses this OBS";

// What the program knows of one OBS right now. A fresh record means nothing is known.
struct ObsLive {
    std::string status_text;
    bool connected = false;
    // The catalog lists (scenes, inputs, media, items, filters, hotkeys) written out for
    // the editor, with a version that changes whenever the lists are replaced; version 0
    // is the empty catalog of a fresh record. Events that patch the lists change nothing
    // the text holds (states and enabled flags aren't in it; a scene past the caps kept
    // because OBS switched to it joins the text at the next load).
    ObsCatalogText catalog_text;
    std::vector<ObsScene> scenes;
    std::string program_scene_uuid;
    std::string preview_scene_uuid;
    bool studio_mode = false;
    std::vector<ObsInput> inputs;
    std::vector<ObsInput> media;
    std::map<std::string, std::vector<ObsSceneItem>> items;  // scene uuid text -> its items
    // The scenes whose items the items cap cut short (scene uuid text -> how many the load
    // kept): such a scene is asked for its items when it goes on air or into preview, and
    // goes back to what the load kept once it is neither.
    std::map<std::string, std::size_t> trimmed_items;
    std::map<std::string, std::vector<ObsFilter>> filters;   // source name -> its filters
    std::vector<std::string> hotkeys;
    double video_fps = 0;
    ObsOutputState record_state;
    ObsOutputState stream_state;
    bool replay_buffer_active = false;
    bool virtual_cam_active = false;
    std::optional<Instant> replay_saved_at;
    std::optional<Instant> screenshot_at;
    std::optional<ObsStatsSample> stats;
    std::array<std::uint32_t, 4> frame_counters{};
    std::optional<double> bitrate;  // kbit/s
    std::optional<std::pair<std::uint64_t, Instant>> stream_sample;
    std::optional<Instant> stats_wanted_until;
    std::optional<Instant> meters_wanted_until;
    std::map<std::string, std::uint8_t> meters;           // input name -> level 0..10
    std::map<std::string, Instant> previews_wanted;       // scene uuid text -> until when
    std::map<std::string, render::SharedImage> previews;  // scene uuid text -> picture
};

// The OBS WebSocket client of a connected session ("obs/client.h"); a connection holds it
// from the end of the session's first catalog load until the session ends.
class ObsClient;

// An action parked until the connection is up, and the instant after which it is dropped.
struct QueuedObsAction {
    profiles::ObsAction action;
    Instant deadline;
};

struct ObsConnection {
    std::string name;  // matched byte for byte; empty for OBS on this computer
    std::string host;  // empty for OBS on this computer
    std::uint16_t port = 0;
    std::shared_ptr<base::GenerationSignal> signal;  // bumped when the connection's state changes
    base::Guarded<ObsLive> live;
    base::Guarded<std::shared_ptr<ObsClient>> client;  // present only while connected
    base::Guarded<std::optional<Instant>> editor_interest_until;
    base::Guarded<std::optional<QueuedObsAction>> queued_action;
    std::atomic<bool> stop{false};
    // Set when its password is kept in memory only, until the program quits (no keyring took
    // it): the sentence that says so, which the editor shows with the connection. Written
    // before the connection is listed, never after.
    std::optional<std::string> password_note;
};

// A catalog version no other catalog of this run has had.
std::uint64_t new_obs_catalog_version();

// A new connection: nothing known, no client, nothing queued.
std::shared_ptr<ObsConnection> new_obs_connection(std::string name, std::string host, std::uint16_t port,
                                                  std::shared_ptr<base::GenerationSignal> signal);

// Fills the shared connection list: OBS on this computer first, then one connection per
// configured host, in the order of the settings. Start-up calls it once, after the
// settings are in the main block.
void install_obs_connections(core::Shared& shared);

// The first connection called exactly `name`, or none. Holds the list's lock only while
// it searches.
std::shared_ptr<ObsConnection> find_obs_connection(core::Shared& shared, std::string_view name);

// The 36-character lower-case text of a uuid, with hyphens.
std::string uuid_text(const Uuid& uuid);

// Whether the connection should be connected: an action is parked on it, the editor asked
// about it within the last minute, or a key's main action or a trigger of any loaded
// profile names it.
bool obs_connection_wanted(ObsConnection& connection, core::Shared& shared);

// The keyring entry of a connection's password.
std::string obs_credential_target(std::string_view name);

// Adds a connection (name and host trimmed), keeps its password in the keyring (an empty
// one deletes any kept before), saves it in the settings and starts its client task. When no
// keyring took the password, the sentence that says it is kept only until the program quits
// is logged. `written_for` is asked, with the trimmed name and that sentence when there is
// one, just before the settings' write is asked of the file writer, and gives what is told of
// that write: once the file holds the connection, or why it doesn't (the connection then stays
// for this session).
// Fails, with nothing of the connection kept and nothing told, on a name or host missing or
// taken, a password the keyring refuses, or settings that would grow past what their file
// holds (core::settings_too_large).
tl::expected<void, std::string> add_obs_connection(
    const std::shared_ptr<core::Shared>& shared, std::string_view name, std::string_view host, std::uint16_t port,
    const std::string& password,
    const std::function<core::SettingsWritten(const std::string& name, const std::optional<std::string>& note)>&
        written_for);

// Stops and forgets every connection called exactly `name`, deletes the kept password and
// saves the settings; `written` is told what became of the settings' write, as save_settings
// tells it, or at once why the settings refused the change (the connection is gone for this
// session whatever it says). Gives false when there was nothing to do (the empty name, this
// computer's OBS, which stays) and nothing is told.
bool remove_obs_connection(core::Shared& shared, const std::string& name, core::SettingsWritten written = {});

// OBS's own WebSocket settings for OBS on this computer.
struct ObsWebSocketSettings {
    std::uint16_t port = 4455;
    std::optional<std::string> password;
    bool operator==(const ObsWebSocketSettings&) const = default;
};

// "obs-studio/plugin_config/obs-websocket/config.json" in the XDG config folder, which
// holds the program's own data folder.
std::filesystem::path obs_websocket_settings_path(const core::Shared& shared);
tl::expected<ObsWebSocketSettings, std::string> read_obs_websocket_settings(const std::filesystem::path& path);

}  // namespace corvanel::obs
