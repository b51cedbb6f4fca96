/*
 * Turns a key's action into an OBS WebSocket request and sends it, and finds or starts OBS on this
 * PC. `run_obs_action` takes the connection's client, has the request prepared from the live state
 * under that state's lock, and hands it to a coroutine on the task strand that waits for OBS's
 * answer. The caller doesn't wait, so failures on the way end up in the log and not in a return
 * value. Starting OBS is a separate path that only deals with processes and doesn't touch a
 * connection.
 */
#include "obs/link.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>

#include "log/log.h"
#include "obs/client.h"
#include "obs/live.h"
#include "obs/runtime.h"
#include "platform/base/files.h"
#include "platform/base/user_dirs.h"
#include "profiles/log_text.h"
#include "render/icons/text.h"

namespace corvanel::obs {

namespace {

// Has to stay in lower case: `local_obs_running` compares it with process names it has lowered.
constexpr std::string_view kObsProgram = "obs";

std::string action_text(const profiles::ObsAction& action) {
    std::string out;
    profiles::fmt_obs_action_debug(action, out);
    return out;
}

// A toggle is settled here from the last known state and sent as a plain on or off. If a recording
// runs, Toggle gives false and so "StopRecord"; On and Off ignore the state.
bool wants_on(profiles::ToggleMode mode, bool current) {
    switch (mode) {
        case profiles::ToggleMode::On:
            return true;
        case profiles::ToggleMode::Off:
            return false;
        case profiles::ToggleMode::Toggle:
            break;
    }
    return !current;
}

// Only play/pause looks at the state: 1 is playing and asks for a pause, any other value asks to
// play. Previous is what remains after the switch.
std::string_view media_action(profiles::ObsMediaControl control, std::uint8_t state) {
    using C = profiles::ObsMediaControl;
    switch (control) {
        case C::PlayPause:
            return state == 1 ? "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE" : "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY";
        case C::Restart:
            return "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART";
        case C::Stop:
            return "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP";
        case C::Next:
            return "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT";
        case C::Previous:
            break;
    }
    return "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PREVIOUS";
}

using Prepared = tl::expected<std::optional<ObsRequestText>, std::string>;

// The data is kept as text, so the result owns all it needs and stays valid after the live lock is
// let go.
Prepared request(std::string type, const Json& data = Json::object()) {
    // A folder read from the desktop's files may hold bytes that aren't UTF-8: they are
    // replaced rather than thrown on, so a key press never takes the caller down.
    return ObsRequestText{std::move(type), data.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// `what` completes the request's name: "Record" gives "StartRecord" or "StopRecord". On sends a
// start even when the output already runs, and OBS decides what to answer.
Prepared output(bool on, std::string_view what) {
    return request(fmt::format("{}{}", on ? "Start" : "Stop", what));
}

Prepared screenshot(const profiles::ObsActionKinds::Screenshot& shot, const ObsLive& live,
                    const ScreenshotPlace& place) {
    std::string source = shot.source;
    // An empty source stands for the scene on air. The live state holds that scene's uuid while
    // the request wants a name, so the name is looked up.
    if (source.empty()) {
        for (const auto& scene : live.scenes) {
            if (uuid_text(scene.uuid) == live.program_scene_uuid) {
                source = scene.name;
                break;
            }
        }
        if (source.empty()) return tl::unexpected(std::string("there's no scene on air"));
    }
    std::filesystem::path folder = shot.folder;
    // OBS itself writes the file, so the folder must exist where OBS runs. This PC's Pictures
    // folder can stand in only when the host is empty; for another host it would be a path on the
    // wrong machine.
    if (folder.empty()) {
        if (!place.host.empty()) return tl::unexpected(std::string("pick a folder on the PC OBS runs on"));
        const auto pictures = place.pictures_folder ? place.pictures_folder() : std::nullopt;
        if (!pictures) return tl::unexpected(std::string("couldn't find the Pictures folder"));
        folder = *pictures;
    }
    const auto& t = place.now;
    // The time is written with hyphens, as colons aren't allowed in file names everywhere, and
    // padded so that names sort by time: 9:05:02 becomes "09-05-02". Two pictures within one
    // second get the same name.
    const auto name = fmt::format("OBS {}-{:02}-{:02} {:02}-{:02}-{:02}.png", t.year, t.month, t.day, t.hour, t.minute,
                                  t.second);
    return request("SaveSourceScreenshot",
                   {{"sourceName", source}, {"imageFormat", "png"}, {"imageFilePath", (folder / name).string()}});
}

}  // namespace

// There are three results: a request to send, an empty optional when the press has nothing to
// send, and an error text for the log. The caller holds the live lock, since the scenes and inputs
// looked up here are pointers into that state.
Prepared prepare_obs_request(const profiles::ObsAction& action, const ObsLive& live, const ScreenshotPlace& place) {
    using K = profiles::ObsActionKinds;
    return std::visit(
        [&](const auto& kind) -> Prepared {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, K::Scene>) {
                const ObsScene* scene =
                    kind.slot ? scene_in_slot(live.scenes, *kind.slot) : find_obs_scene(live.scenes, kind.scene);
                if (scene == nullptr) return tl::unexpected(std::string("that scene isn't in OBS"));
                // In studio mode a scene key changes only the preview; a transition key then
                // brings it to air.
                return request(live.studio_mode ? "SetCurrentPreviewScene" : "SetCurrentProgramScene",
                               {{"sceneUuid", uuid_text(scene->uuid)}});
            } else if constexpr (std::is_same_v<T, K::Transition>) {
                return request("TriggerStudioModeTransition");
            } else if constexpr (std::is_same_v<T, K::StudioMode>) {
                // This kind has no mode, so a press always asks for the opposite of the last known
                // state.
                return request("SetStudioModeEnabled", {{"studioModeEnabled", !live.studio_mode}});
            } else if constexpr (std::is_same_v<T, K::Record>) {
                return output(wants_on(kind.mode, live.record_state.active), "Record");
            } else if constexpr (std::is_same_v<T, K::PauseRecord>) {
                return request("ToggleRecordPause");
            } else if constexpr (std::is_same_v<T, K::Stream>) {
                return output(wants_on(kind.mode, live.stream_state.active), "Stream");
            } else if constexpr (std::is_same_v<T, K::ReplayBuffer>) {
                return output(wants_on(kind.mode, live.replay_buffer_active), "ReplayBuffer");
            } else if constexpr (std::is_same_v<T, K::SaveReplay>) {
                return request("SaveReplayBuffer");
            } else if constexpr (std::is_same_v<T, K::VirtualCam>) {
                return output(wants_on(kind.mode, live.virtual_cam_active), "VirtualCam");
            } else if constexpr (std::is_same_v<T, K::Mute>) {
                const ObsInput* input = find_obs_input(live.inputs, kind.input);
                if (input == nullptr) return tl::unexpected(std::string("that input isn't in OBS"));
                // The wanted state is sent outright instead of as a toggle: a muted input (state
                // 1) with Toggle gives false, and with On stays muted.
                return request("SetInputMute", {{"inputUuid", uuid_text(input->uuid)},
                                                {"inputMuted", wants_on(kind.mode, input->state == 1)}});
            } else if constexpr (std::is_same_v<T, K::Hotkey>) {
                return request("TriggerHotkeyByName", {{"hotkeyName", kind.name}});
            } else if constexpr (std::is_same_v<T, K::Filter>) {
                const auto state = obs_named_state(live, kind.source, kind.filter);
                // 2 means the filter wasn't found. It is refused for On and Off as well, though
                // they don't need the current state.
                if (state == 2) return tl::unexpected(std::string("that filter isn't in OBS"));
                return request("SetSourceFilterEnabled", {{"sourceName", kind.source},
                                                          {"filterName", kind.filter},
                                                          {"filterEnabled", wants_on(kind.mode, state == 1)}});
            } else if constexpr (std::is_same_v<T, K::Media>) {
                const ObsInput* input = find_obs_input(live.media, kind.input);
                if (input == nullptr) return tl::unexpected(std::string("that media source isn't in OBS"));
                return request("TriggerMediaInputAction", {{"inputUuid", uuid_text(input->uuid)},
                                                           {"mediaAction", media_action(kind.control, input->state)}});
            } else if constexpr (std::is_same_v<T, K::Screenshot>) {
                return screenshot(kind, live, place);
            } else if constexpr (std::is_same_v<T, K::Vendor>) {
                Json data = Json::object();
                // Blank data is sent as an empty object. Text that doesn't parse is refused here
                // with the parser's reason, so nothing reaches OBS.
                if (!icons::trim_white_space(kind.data).empty()) {
                    try {
                        data = Json::parse(kind.data);
                    } catch (const Json::exception& e) {
                        return tl::unexpected(fmt::format("the data isn't JSON: {}", e.what()));
                    }
                }
                return request("CallVendorRequest",
                               {{"vendorName", kind.vendor}, {"requestType", kind.request}, {"requestData", data}});
            } else if constexpr (std::is_same_v<T, K::Stats>) {
                // A success that holds no request: the press is neither sent nor logged as a
                // failure.
                return std::optional<ObsRequestText>{};
            } else {
                static_assert(std::is_same_v<T, K::Source>);
                const auto found = find_obs_scene_item(live, kind.scene, kind.item, kind.name);
                if (!found) return tl::unexpected(std::string("that source isn't in OBS"));
                // An item's id is unique only within its scene, so the scene's uuid has to go with
                // it.
                return request("SetSceneItemEnabled", {{"sceneUuid", uuid_text(found->scene->uuid)},
                                                       {"sceneItemId", found->item->id},
                                                       {"sceneItemEnabled", wants_on(kind.mode, found->item->enabled)}});
            }
        },
        action.as_variant());
}

void run_obs_action(core::Shared& shared, const std::shared_ptr<ObsConnection>& connection,
                    profiles::ObsAction action) {
    // Copies the pointer and lets the lock go at once. The client then lives until the request is
    // answered, even if the connection drops it meanwhile.
    auto client = *connection->client.lock();
    if (!client) {
        log::write_log_line(fmt::format("{}: OBS isn't connected", action_text(action)));
        return;
    }
    auto& clock = *shared.action().clock;
    const auto config_home = shared.paths().data_folder.parent_path();
    // The callback refers to `config_home`, so `place` must not outlive this function; the
    // coroutine isn't given it. It is called only when a screenshot has no folder of its own.
    const ScreenshotPlace place{connection->host, clock.local_now(),
                                [&] { return platform::pictures_folder(config_home); }};
    Prepared prepared;
    {
        auto live = connection->live.lock();
        prepared = prepare_obs_request(action, *live, place);
    }
    if (!prepared) {
        log::write_log_line(fmt::format("{}: {}", action_text(action), prepared.error()));
        return;
    }
    // The outer value was tested above; this tests the optional inside it.
    if (!*prepared) return;  // a stats key's press does nothing
    // A screenshot key shows "Saved" once OBS answered that it saved the picture.
    std::weak_ptr<ObsConnection> saved_on;
    // For other kinds the pointer stays empty, so the coroutine marks nothing. It is weak so that
    // waiting for an answer doesn't keep a removed connection alive.
    if (std::holds_alternative<profiles::ObsActionKinds::Screenshot>(action.as_variant())) saved_on = connection;
    // The lambda captures nothing and takes everything as parameters. The coroutine keeps its
    // parameters in its own frame, while captures would belong to the lambda, which is gone when
    // this function returns.
    auto task = [](std::shared_ptr<ObsClient> client, profiles::ObsAction action, ObsRequestText request,
                   std::weak_ptr<ObsConnection> saved_on,
                   std::shared_ptr<platform::Clock> clock) -> boost::asio::awaitable<void> {
        auto answer = co_await client->request(request.type, Json::parse(request.data));
        if (!answer) {
            log::write_log_line(fmt::format("{}: OBS said {}", action_text(action), answer.error()));
            co_return;
        }
        if (auto connection = saved_on.lock()) {
            // The live lock lasts for this statement only, so it is free again before the signal
            // wakes anyone who wants to read the new mark.
            connection->live.lock()->screenshot_at = clock->monotonic_now();
            connection->signal->bump();
        }
    };
    // Detached: nobody waits for the coroutine, which is why it logs a refusal by OBS itself.
    boost::asio::co_spawn(detail::task_strand(),
                          task(std::move(client), std::move(action), std::move(**prepared), std::move(saved_on),
                               shared.action().clock),
                          boost::asio::detached);
}

bool local_obs_running(platform::Processes& processes) {
    for (const auto& process : processes.list()) {
        std::string name = process.name;
        // The cast is needed because `tolower` is undefined for negative values, which a plain
        // `char` can hold for bytes beyond ASCII.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The whole name has to match: "OBS" counts, "obs-helper" doesn't.
        if (name == kObsProgram) return true;
    }
    return false;
}

tl::expected<void, std::string> start_local_obs(platform::Processes& processes) {
    // An OBS that already runs counts as success, so no second one is started. Success says
    // nothing yet about whether its WebSocket server can be reached.
    if (local_obs_running(processes)) return {};
    const auto program = processes.find_program(kObsProgram);
    // The lookup gives no reason when it finds nothing, so the message uses the system's text for
    // a file that doesn't exist.
    if (!program) {
        return tl::unexpected(
            fmt::format("Couldn't start OBS from {}: {}", "PATH", platform::os_error_text(ENOENT)));
    }
    const auto folder = program->parent_path();
    auto started = processes.start({*program, {}, folder});
    if (!started) {
        return tl::unexpected(
            fmt::format("Couldn't start OBS from {}: {}", folder.string(), started.error()));
    }
    return {};
}

}  // namespace corvanel::obs
