/*
 * Turns a connection's live state into key faces and into the editor's JSON status. A face is
 * built by value while the live lock is held: first the cases common to all keys (unknown
 * connection, OBS off, a fresh "Saved"), then the one for the action's kind. Marking a key as
 * wanted only writes deadlines into the same live state, and they lapse unless the key is marked
 * again. The status text works the other way round: it copies what it needs under the locks and is
 * put together after they are let go.
 */
#include "obs/faces.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "obs/live.h"

namespace corvanel::obs {

namespace {

using profiles::ObsActionKinds;
using render::KeyFace;

constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};
constexpr render::Rgb kAmber{0xF2, 0xA3, 0x3A};
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};
// Counted from the latest mark, so a key on show has to be marked more often than every three
// seconds to keep its data coming.
constexpr auto kWantedFor = std::chrono::seconds(3);
constexpr auto kEditorInterest = std::chrono::seconds(60);
constexpr std::int64_t kFlashSecs = 2;

KeyFace titled(std::string title, std::optional<render::Rgb> stripe = std::nullopt, bool dimmed = false) {
    KeyFace face;
    face.face_title = std::move(title);
    face.stripe = stripe;
    face.dimmed = dimmed;
    return face;
}

// Whether the mark lies less than two whole seconds back.
bool recent(const std::optional<Instant>& mark, Instant now) {
    if (!mark) return false;
    // The cast cuts fractions off: 1.9 s counts as 1 and is recent, 2.0 s is not. A mark slightly
    // later than `now`, set while the caller waited for the live lock, gives zero or less and is
    // recent too.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *mark).count() < kFlashSecs;
}

// The scene a scene key means; `slotted` tells a slot from a reference.
const ObsScene* key_scene(const ObsActionKinds::Scene& key, const ObsLive& live) {
    // The result points into the live state, so it may be used only while the caller holds the
    // live lock. Null means that neither the slot nor the reference leads to a scene.
    return key.slot ? scene_in_slot(live.scenes, *key.slot) : find_obs_scene(live.scenes, key.scene);
}

KeyFace scene_face(const ObsActionKinds::Scene& key, const ObsLive& live) {
    const ObsScene* scene = key_scene(key, live);
    if (scene == nullptr) {
        // An empty slot has no name to report as missing, so its face is left blank and dimmed.
        if (key.slot) {
            KeyFace face;
            face.dimmed = true;
            return face;
        }
        return obs_missing_face(key.scene.name, "Pick a scene");
    }
    KeyFace face = titled(scene->name);
    const std::string uuid = uuid_text(scene->uuid);
    // The program scene is tested first, so a scene that is on air and in preview at once gets the
    // red border. The preview's uuid counts only in studio mode.
    if (uuid == live.program_scene_uuid) {
        face.border = kRed;
    } else if (live.studio_mode && uuid == live.preview_scene_uuid) {
        face.border = kGreen;
    }
    if (key.preview) {
        // Until a picture has been fetched the face shows the title and border alone.
        if (const auto picture = live.previews.find(uuid); picture != live.previews.end()) {
            face.face_picture = picture->second;
        }
    }
    return face;
}

// Each kind gets its own branch at compile time. The last one asserts that only a source is left,
// so a kind added to the variant won't compile until it has a branch here.
KeyFace kind_face(const profiles::ObsAction& action, const ObsLive& live) {
    using K = ObsActionKinds;
    return std::visit(
        [&](const auto& kind) -> KeyFace {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, K::Scene>) {
                return scene_face(kind, live);
            } else if constexpr (std::is_same_v<T, K::Transition>) {
                // Dimmed outside studio mode, where there is no preview to send to air.
                return titled("To air", std::nullopt, !live.studio_mode);
            } else if constexpr (std::is_same_v<T, K::StudioMode>) {
                return live.studio_mode ? titled("Studio on", kGreen) : titled("Studio mode");
            } else if constexpr (std::is_same_v<T, K::Record>) {
                return obs_timecode_face(live.record_state, "REC", "Record");
            } else if constexpr (std::is_same_v<T, K::PauseRecord>) {
                // Tested before `active`, so a paused recording reads "Paused" and never falls
                // through to "Pause".
                if (live.record_state.paused) return titled("Paused", kAmber);
                return titled("Pause", std::nullopt, !live.record_state.active);
            } else if constexpr (std::is_same_v<T, K::Stream>) {
                return obs_timecode_face(live.stream_state, "LIVE", "Stream");
            } else if constexpr (std::is_same_v<T, K::ReplayBuffer>) {
                return live.replay_buffer_active ? titled("Replay on", kGreen) : titled("Replay");
            } else if constexpr (std::is_same_v<T, K::SaveReplay>) {
                return titled("Save replay", std::nullopt, !live.replay_buffer_active);
            } else if constexpr (std::is_same_v<T, K::VirtualCam>) {
                if (live.virtual_cam_active) return titled("Cam on", kGreen);
                KeyFace face = titled("Virtual cam");
                face.face_glyph = "video-off";
                return face;
            } else if constexpr (std::is_same_v<T, K::Mute>) {
                const ObsInput* input = find_obs_input(live.inputs, kind.input);
                if (input == nullptr) return obs_missing_face(kind.input.name, "Pick an input");
                // For an input 1 means muted. The media branch below reads the same field
                // differently: 1 is playing, 0 shows the plain name and other values count as
                // paused.
                if (input->state == 1) {
                    KeyFace face = titled("Muted", kRed);
                    face.face_glyph = "volume-x";
                    return face;
                }
                KeyFace face = titled(input->name);
                // Meters are keyed by the input's name, not its uuid. An input without a level yet
                // gets a meter at 0 instead of no meter.
                const auto level = live.meters.find(input->name);
                face.meter = level == live.meters.end() ? 0 : level->second;
                return face;
            } else if constexpr (std::is_same_v<T, K::Hotkey>) {
                if (kind.name.empty()) return titled("Pick a hotkey");
                // Only the part after the last dot is shown, as "OBSBasic.StartRecording" is too
                // long for a key: it becomes "StartRecording". A name without a dot is shown
                // whole.
                const auto dot = kind.name.rfind('.');
                return titled(dot == std::string::npos ? kind.name : kind.name.substr(dot + 1));
            } else if constexpr (std::is_same_v<T, K::Filter>) {
                // 1 is an enabled filter and 0 a disabled one; another value means it wasn't
                // found, which `prepare_obs_request` refuses as state 2.
                switch (obs_named_state(live, kind.source, kind.filter)) {
                    case 1:
                        return titled(kind.filter, kGreen);
                    case 0:
                        return titled(kind.filter, std::nullopt, true);
                    default:
                        return obs_missing_face(kind.filter, "Pick a filter");
                }
            } else if constexpr (std::is_same_v<T, K::Media>) {
                const ObsInput* input = find_obs_input(live.media, kind.input);
                if (input == nullptr) return obs_missing_face(kind.input.name, "Pick a media source");
                if (input->state == 1) return titled("Playing", kGreen);
                if (input->state == 0) return titled(input->name);
                return titled("Paused", kAmber);
            } else if constexpr (std::is_same_v<T, K::Screenshot>) {
                return titled("Screenshot");  // the saved flash is handled before
            } else if constexpr (std::is_same_v<T, K::Vendor>) {
                return titled(kind.request.empty() ? "Plugin request" : kind.request);
            } else if constexpr (std::is_same_v<T, K::Stats>) {
                // The two times have to leave here: `obs_stats_face` has no case for them and
                // would show the free disk space through its default.
                if (kind.metric == profiles::ObsStat::RecordTime) {
                    return obs_timecode_face(live.record_state, "REC", "Not recording");
                }
                if (kind.metric == profiles::ObsStat::StreamTime) {
                    return obs_timecode_face(live.stream_state, "LIVE", "Not live");
                }
                return obs_stats_face(kind.metric, live);
            } else {
                static_assert(std::is_same_v<T, K::Source>);
                const auto found = find_obs_scene_item(live, kind.scene, kind.item, kind.name);
                if (!found) return obs_missing_face(kind.name, "Pick a source");
                if (found->item->enabled) return titled(found->item->name, kGreen);
                KeyFace face = titled(found->item->name, std::nullopt, true);
                face.face_glyph = "eye-off";
                return face;
            }
        },
        action.as_variant());
}

// Red at or above `red`, amber at or above `amber`, else none.
std::optional<render::Rgb> rising(double value, double red, double amber) {
    if (value >= red) return kRed;
    if (value >= amber) return kAmber;
    return std::nullopt;
}

}  // namespace

// Kinds without a branch need nothing fetched for their faces, so they set no deadline. An unknown
// connection is passed over, as `obs_key_face` already reports it.
void mark_obs_wanted(core::Shared& shared, const profiles::ObsKey& key) {
    const auto connection = find_obs_connection(shared, key.on);
    if (!connection) return;
    const auto until = shared.action().clock->monotonic_now() + kWantedFor;
    auto live = connection->live.lock();
    using K = ObsActionKinds;
    if (const auto* scene = std::get_if<K::Scene>(&key.action.as_variant())) {
        if (!scene->preview) return;
        // Stored under the uuid, the key `scene_face` uses to look the picture up. Two keys on one
        // scene share the entry, and marking again moves its deadline on.
        if (const ObsScene* found = key_scene(*scene, *live)) live->previews_wanted[uuid_text(found->uuid)] = until;
    } else if (std::holds_alternative<K::Mute>(key.action.as_variant())) {
        live->meters_wanted_until = until;
    } else if (std::holds_alternative<K::Stats>(key.action.as_variant())) {
        live->stats_wanted_until = until;
    }
}

KeyFace obs_key_face(core::Shared& shared, const profiles::ObsKey& key) {
    const auto connection = find_obs_connection(shared, key.on);
    if (!connection) return titled(fmt::format("No OBS called {}", key.on), std::nullopt, true);
    const auto now = shared.action().clock->monotonic_now();
    auto live = connection->live.lock();
    // Dimmed, except for a key set to start OBS on a connection with an empty host, which stands
    // for this PC: that key still has something to do.
    if (!live->connected) return titled("OBS off", std::nullopt, !(key.start_obs && connection->host.empty()));
    using K = ObsActionKinds;
    const auto& kind = key.action.as_variant();
    // The flash goes before the usual face and shows on both replay keys, whichever of them is on
    // the deck, because the mark belongs to the connection and not to a key.
    if ((std::holds_alternative<K::ReplayBuffer>(kind) || std::holds_alternative<K::SaveReplay>(kind)) &&
        recent(live->replay_saved_at, now)) {
        return titled("Saved", kAmber);
    }
    if (std::holds_alternative<K::Screenshot>(kind) && recent(live->screenshot_at, now)) {
        return titled("Saved", kGreen);
    }
    return kind_face(key.action, *live);
}

KeyFace obs_timecode_face(const ObsOutputState& state, std::string_view label, std::string_view idle) {
    if (!state.active) return titled(std::string(idle));
    KeyFace face;
    const std::uint64_t s = state.secs;
    // The hour appears only once it is reached: 65 s gives "1:05" and 3725 s gives "1:02:05".
    face.value = s < 3600 ? fmt::format("{}:{:02}", s / 60, s % 60)
                          : fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
    face.face_title = std::string(state.paused ? std::string_view("Paused") : label);
    // A warning turns the stripe amber but keeps the label; only a pause changes both.
    face.stripe = state.paused || state.warning ? kAmber : kRed;
    return face;
}

KeyFace obs_missing_face(std::string_view name, std::string_view pick) {
    // A name that leads nowhere is a broken reference and gets the amber stripe; an empty one
    // means nothing was picked yet, so the key asks for it.
    if (!name.empty()) return titled(fmt::format("Missing: {}", name), kAmber);
    return titled(std::string(pick));
}

KeyFace obs_stats_face(profiles::ObsStat metric, const ObsLive& live) {
    using S = profiles::ObsStat;
    KeyFace face;
    // Handled before the statistics are looked at, because the bitrate has a field of its own and
    // can be shown while `live.stats` is still empty.
    if (metric == S::Bitrate) {
        face.face_title = "Mb/s";
        if (!live.bitrate) {
            face.value = "—";
            return face;
        }
        // Divided by 1000 for megabits: 6000 reads "6.0".
        face.value = fmt::format("{:.1f}", *live.bitrate / 1000.0);
        if (live.stream_state.warning) face.stripe = kAmber;
        return face;
    }
    if (!live.stats) {
        face.value = "—";
        face.face_title = "OBS";
        return face;
    }
    const auto& stats = *live.stats;
    switch (metric) {
        case S::Fps: {
            face.value = fmt::format("{:.0f}", stats.fps);
            face.face_title = "fps";
            // Judged against the frame rate OBS is set to. At 60 fps, 54 or less is red (6 short),
            // 58.8 or less is amber (1.2 short) and 59 has no stripe. A rate above the target
            // gives a negative shortfall and no stripe.
            const double shortfall = live.video_fps - stats.fps;
            face.stripe = shortfall >= 0.1 * live.video_fps    ? std::optional(kRed)
                          : shortfall >= 0.02 * live.video_fps ? std::optional(kAmber)
                                                               : std::nullopt;
            break;
        }
        case S::Dropped:
            face.value = fmt::format("{:.1f}%", stats.dropped);
            face.face_title = "dropped";
            // The stripe follows the exact value and the text a rounded one, so 0.46 reads "0.5%"
            // and still has no stripe.
            face.stripe = rising(stats.dropped, 2.0, 0.5);
            break;
        case S::Cpu:
            face.value = fmt::format("{:.0f}%", stats.cpu);
            face.face_title = "OBS CPU";
            face.stripe = rising(stats.cpu, 80, 50);
            break;
        default:  // disk
            face.value = fmt::format("{:.0f}G", stats.disk_free_gb);
            face.face_title = "disk free";
            // Here a low value is the bad one, so `rising` doesn't fit. At 5 GB or less the stripe
            // is red, at 20 GB or less amber.
            face.stripe = stats.disk_free_gb <= 5 ? std::optional(kRed)
                          : stats.disk_free_gb <= 20 ? std::optional(kAmber)
                                                     : std::nullopt;
            break;
    }
    return face;
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// One line without spaces. Bytes that aren't UTF-8, as in a scene or host name, are replaced,
// where the default would throw.
std::string compact(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// Members without their outer braces, so they can be joined into the answer with commas. The
// catalog's own text must have the same form, with no comma at either end.
constexpr std::string_view kEmptyBeforeHosts = R"("scenes":[],"inputs":[],"items":{})";
constexpr std::string_view kEmptyAfterHosts = R"("media":[],"filters":{},"hotkeys":[])";

// The view borrows the text, so the caller has to keep the shared pointer for as long as it uses
// the view.
std::string_view text_or(const std::shared_ptr<const std::string>& text, std::string_view empty) {
    return text ? std::string_view(*text) : empty;
}

}  // namespace

std::string obs_status_snapshot(core::Shared& shared, std::string_view name, std::optional<std::uint64_t> held) {
    OrderedJson hosts = OrderedJson::array();
    {
        // The block lets the list's lock go before the lookup below and before the live lock is
        // taken.
        auto list = shared.action().obs_connections.lock();
        for (const auto& connection : *list) {
            if (connection->name.empty()) continue;
            hosts.push_back({{"name", connection->name}, {"host", connection->host}, {"port", connection->port}});
        }
    }
    std::string status;
    bool connected = false;
    std::optional<std::string> password_note;
    // The catalog's text is written by whoever loaded the catalog, on its own thread: the
    // poll, which runs on the event loop, only takes another reference to it.
    ObsCatalogText catalog;  // the empty catalog's, version 0, unless a connection has one
    const auto connection = find_obs_connection(shared, name);
    if (!connection) {
        status = fmt::format("There's no OBS called {}", name);
    } else {
        *connection->editor_interest_until.lock() = shared.action().clock->monotonic_now() + kEditorInterest;
        auto live = connection->live.lock();
        // Asking makes the connection wanted: a session that ended because nothing wanted it
        // is followed by one that connects, so the editor is told it is being looked for.
        const bool unset = live->status_text.empty() || live->status_text == kObsUnwantedStatus;
        status = unset ? std::string("Looking for OBS…") : live->status_text;
        connected = live->connected;
        // The copied pointers keep this text alive after the lock is gone, even if a newer catalog
        // takes its place meanwhile.
        catalog = live->catalog_text;
        password_note = connection->password_note;
    }
    const std::uint64_t version = catalog.version;
    const auto before_hosts = text_or(catalog.before_hosts, kEmptyBeforeHosts);
    const auto after_hosts = text_or(catalog.after_hosts, kEmptyAfterHosts);
    // An editor that holds this very catalog gets the rest alone.
    const bool send_catalog = !held || *held != version;
    OrderedJson head{{"status", std::move(status)}, {"connected", connected}};
    if (password_note) head["passwordNote"] = *password_note;
    std::string out = compact(head);
    // The head always has at least its status and connection members, so each part added from here
    // on can start with a comma.
    out.pop_back();  // the closing brace
    out.reserve(out.size() + (send_catalog ? before_hosts.size() + after_hosts.size() : 0) + 256);
    if (send_catalog) {
        out += ',';
        out += before_hosts;
    }
    out += R"(,"hosts":)";
    out += compact(hosts);
    if (send_catalog) {
        out += ',';
        out += after_hosts;
    }
    if (held) out += fmt::format(R"(,"catalog":{})", version);
    out += '}';
    return out;
}

}  // namespace corvanel::obs
