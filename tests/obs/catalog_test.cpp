// The catalog refresh through a scripted requester: the requests in order, which failures
// fail it and which it tolerates, answers of the wrong shape, and the caps on a huge catalog.
#include "obs/catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "allocation_meter.h"
#include "obs/faces.h"
#include "obs/live.h"
#include "obs_fixture.h"

namespace corvanel::obs {
namespace {

using testing::ObsWorld;
using testing::refused;
using testing::run_sync;
using testing::ScriptedRequester;
using testing::uuid_of;

constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-00000000000c";
constexpr std::string_view kMic = "dddddddd-0000-4000-8000-00000000000d";
constexpr std::string_view kVideo = "eeeeeeee-0000-4000-8000-00000000000e";
constexpr std::string_view kCam = "ffffffff-0000-4000-8000-00000000000f";

// An OBS with three scenes (listed bottom first, as OBS does), a microphone, a video
// without audio and a camera.
ScriptedRequester scripted_obs() {
    ScriptedRequester obs;
    auto answer = [&](std::string type, Json data) { obs.answers[type] = [data](const Json&) { return Answer(data); }; };
    answer("GetVersion", {{"obsVersion", "31.0.0-beta1+git"}});
    answer("GetSceneList", {{"scenes",
                             {{{"sceneName", "C"}, {"sceneUuid", kC}, {"sceneIndex", 0}},
                              {{"sceneName", "B"}, {"sceneUuid", kB}, {"sceneIndex", 1}},
                              {{"sceneName", "A"}, {"sceneUuid", kA}, {"sceneIndex", 2}}}},
                            {"currentProgramSceneName", "B"},
                            {"currentProgramSceneUuid", kB},
                            {"currentPreviewSceneName", nullptr},
                            {"currentPreviewSceneUuid", nullptr}});
    answer("GetStudioModeEnabled", {{"studioModeEnabled", false}});
    answer("GetVideoSettings", {{"fpsNumerator", 30}, {"fpsDenominator", 0}});
    answer("GetRecordStatus", {{"outputActive", true}, {"outputPaused", true}, {"outputDuration", -5}});
    answer("GetStreamStatus",
           {{"outputActive", true}, {"outputReconnecting", false}, {"outputCongestion", 0.5}, {"outputDuration", 59999}});
    answer("GetReplayBufferStatus", {{"outputActive", true}});
    obs.answers["GetVirtualCamStatus"] = [](const Json&) { return refused(); };
    answer("GetInputList", {{"inputs",
                             {{{"inputName", "Mic"}, {"inputUuid", kMic}, {"unversionedInputKind", "pulse_input_capture"}},
                              {{"inputName", "Video"}, {"inputUuid", kVideo}, {"unversionedInputKind", "ffmpeg_source"}},
                              {{"inputName", "Cam"}, {"inputUuid", kCam}, {"unversionedInputKind", "vlc_source"}}}}});
    obs.answers["GetInputMute"] = [](const Json& d) {
        if (d["inputUuid"] == kVideo) return refused("no audio");
        return Answer(Json{{"inputMuted", d["inputUuid"] == kMic}});
    };
    obs.answers["GetMediaInputStatus"] = [](const Json& d) {
        if (d["inputUuid"] == kCam) return refused();
        return Answer(Json{{"mediaState", "OBS_MEDIA_STATE_PAUSED"}});
    };
    obs.answers["GetSourceFilterList"] = [](const Json& d) {
        if (d["sourceName"] == "A") return Answer(Json{{"filters", {{{"filterName", "Blur"}, {"filterEnabled", true}}}}});
        if (d["sourceName"] == "Mic") return refused();
        return Answer(Json{{"filters", Json::array()}});
    };
    answer("GetHotkeyList", {{"hotkeys", {"OBSBasic.Screenshot"}}});
    obs.answers["GetSceneItemList"] = [](const Json& d) {
        if (d["sceneUuid"] == kA) {
            return Answer(Json{{"sceneItems", {{{"sourceName", "Mic"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}},
                                               {{"sourceName", "Video"}, {"sceneItemId", 9}}}}});
        }
        return Answer(Json{{"sceneItems", Json::array()}});
    };
    return obs;
}

TEST(ObsCatalog, RefreshAsksInOrderAndReplacesTheCatalogInOneStep) {
    ObsWorld world;
    auto connection = world.studio();
    connection->live.lock()->replay_saved_at = world.clock->monotonic_now();  // not the refresh's to touch
    auto obs = scripted_obs();
    base::Subscription seen(connection->signal);
    const auto kept = run_sync(refresh_obs_catalog(obs, *connection));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->trimmed);
    EXPECT_TRUE(seen.take_change());

    const std::vector<std::string> order{
        "GetVersion", "GetSceneList", "GetStudioModeEnabled", "GetVideoSettings", "GetRecordStatus",
        "GetStreamStatus", "GetReplayBufferStatus", "GetVirtualCamStatus", "GetInputList",
        "GetInputMute", "GetInputMute", "GetMediaInputStatus", "GetInputMute", "GetMediaInputStatus",
        // filters: scenes in sorted order, then inputs
        "GetSourceFilterList", "GetSourceFilterList", "GetSourceFilterList", "GetSourceFilterList",
        "GetSourceFilterList", "GetSourceFilterList", "GetHotkeyList",
        "GetSceneItemList", "GetSceneItemList", "GetSceneItemList"};
    EXPECT_EQ(obs.types(), order);
    EXPECT_EQ(obs.seen[14].second, (Json{{"sourceName", "A"}}));
    EXPECT_EQ(obs.seen[17].second, (Json{{"sourceName", "Mic"}}));

    auto live = connection->live.lock();
    EXPECT_EQ(live->status_text, "Connected to OBS 31.0.0-beta1+git");
    EXPECT_TRUE(live->connected);
    ASSERT_EQ(live->scenes.size(), 3u);
    EXPECT_EQ(live->scenes[0].name, "A");  // highest index first
    EXPECT_EQ(live->scenes[2].name, "C");
    EXPECT_EQ(live->program_scene_uuid, kB);
    EXPECT_EQ(live->preview_scene_uuid, "");
    EXPECT_EQ(live->video_fps, 30.0);                                   // a denominator of 0 counts as 1
    EXPECT_EQ(live->record_state, (ObsOutputState{0, true, true, false}));  // negative duration
    EXPECT_EQ(live->stream_state, (ObsOutputState{59, true, false, false}));  // congestion 0.5 isn't above 0.5
    EXPECT_TRUE(live->replay_buffer_active);
    EXPECT_FALSE(live->virtual_cam_active);  // tolerated failure
    // The video has no audio: not an input, but a media source; the camera's status failed.
    EXPECT_EQ(live->inputs, (std::vector<ObsInput>{{"Mic", uuid_of(kMic), 1}, {"Cam", uuid_of(kCam), 0}}));
    EXPECT_EQ(live->media, (std::vector<ObsInput>{{"Video", uuid_of(kVideo), 2}, {"Cam", uuid_of(kCam), 0}}));
    ASSERT_EQ(live->filters.size(), 1u);
    EXPECT_EQ(live->filters.at("A"), (std::vector<ObsFilter>{{"Blur", true}}));
    EXPECT_EQ(obs_named_state(*live, "B", "Blur"), 2);
    EXPECT_EQ(live->hotkeys, std::vector<std::string>{"OBSBasic.Screenshot"});
    EXPECT_EQ(live->items.at(std::string(kA)),
              (std::vector<ObsSceneItem>{{"Mic", 7, false}, {"Video", 9, true}}));  // listed without a state: on
    EXPECT_TRUE(live->items.at(std::string(kB)).empty());                           // every scene has its entry
    EXPECT_TRUE(live->replay_saved_at.has_value());
}

TEST(ObsCatalog, RequiredRequestsFailTheRefreshAndLeaveTheCatalogAlone) {
    for (const std::string failing : {"GetVersion", "GetSceneList", "GetStudioModeEnabled", "GetVideoSettings",
                                      "GetRecordStatus", "GetStreamStatus", "GetInputList", "GetSceneItemList"}) {
        SCOPED_TRACE(failing);
        ObsWorld world;
        auto connection = world.studio();
        connection->live.lock()->status_text = "before";
        auto obs = scripted_obs();
        obs.answers[failing] = [](const Json&) { return refused("OBS is busy"); };
        base::Subscription seen(connection->signal);
        const auto result = run_sync(refresh_obs_catalog(obs, *connection));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "OBS is busy");
        EXPECT_FALSE(seen.take_change());
        EXPECT_EQ(connection->live.lock()->status_text, "before");
        EXPECT_FALSE(connection->live.lock()->connected);
    }
}

TEST(ObsCatalog, AnswersOfTheWrongShapeAreRequestErrors) {
    struct Case {
        std::string request;
        Json answer;
        std::string error;
    };
    const std::vector<Case> cases{
        {"GetVersion", Json::object(), "OBS's answer to GetVersion has no usable obsVersion"},
        // OBS before 30.2 names no scene uuids.
        {"GetSceneList", {{"scenes", {{{"sceneName", "A"}, {"sceneIndex", 0}}}}},
         "OBS's answer to GetSceneList has no usable sceneUuid"},
        {"GetSceneList", {{"scenes", {{{"sceneName", "A"}, {"sceneUuid", "not-a-uuid"}, {"sceneIndex", 0}}}}},
         "OBS's answer to GetSceneList has no usable sceneUuid"},
        {"GetSceneList", {{"scenes", "many"}}, "OBS's answer to GetSceneList has no usable scenes"},
        {"GetRecordStatus", {{"outputActive", "yes"}}, "OBS's answer to GetRecordStatus has no usable outputActive"},
        {"GetInputList", {{"inputs", {42}}}, "OBS's answer to GetInputList has no usable inputName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        ObsWorld world;
        auto obs = scripted_obs();
        obs.answers[c.request] = [answer = c.answer](const Json&) { return Answer(answer); };
        const auto result = run_sync(refresh_obs_catalog(obs, *world.studio()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ObsCatalog, AnOBSWithoutScenesStillLoads) {
    ObsWorld world;
    auto obs = scripted_obs();
    obs.answers["GetSceneList"] = [](const Json&) { return Answer(Json{{"scenes", Json::array()}}); };
    obs.answers["GetInputList"] = [](const Json&) { return Answer(Json{{"inputs", Json::array()}}); };
    ASSERT_TRUE(run_sync(refresh_obs_catalog(obs, *world.studio())));
    for (const auto& type : obs.types()) {
        EXPECT_NE(type, "GetSourceFilterList");
        EXPECT_NE(type, "GetSceneItemList");
    }
    auto live = world.studio()->live.lock();
    EXPECT_TRUE(live->connected);
    EXPECT_TRUE(live->scenes.empty());
    EXPECT_TRUE(live->items.empty());
    EXPECT_EQ(live->program_scene_uuid, "");
}

// An OBS that claims `scenes` scenes and `inputs` media inputs, each scene with 20 items
// and every source with 20 filters.
ScriptedRequester crowded_obs(int scenes, int inputs) {
    ScriptedRequester obs = scripted_obs();
    auto uuid = [](int kind, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, i); };
    Json scene_list = Json::array();
    for (int i = 0; i < scenes; ++i) {
        scene_list.push_back({{"sceneName", fmt::format("Scene {}", i)}, {"sceneUuid", uuid(1, i)}, {"sceneIndex", i}});
    }
    // The bottom two scenes are on air and in preview.
    obs.answers["GetSceneList"] = [list = std::move(scene_list), program = uuid(1, 0), preview = uuid(1, 1)](const Json&) {
        return Answer(Json{{"scenes", list}, {"currentProgramSceneUuid", program}, {"currentPreviewSceneUuid", preview}});
    };
    Json input_list = Json::array();
    for (int i = 0; i < inputs; ++i) {
        input_list.push_back(
            {{"inputName", fmt::format("Input {}", i)}, {"inputUuid", uuid(2, i)}, {"unversionedInputKind", "ffmpeg_source"}});
    }
    obs.answers["GetInputList"] = [list = std::move(input_list)](const Json&) { return Answer(Json{{"inputs", list}}); };
    obs.answers["GetInputMute"] = [](const Json&) { return Answer(Json{{"inputMuted", false}}); };
    obs.answers["GetSourceFilterList"] = [](const Json&) {
        Json filters = Json::array();
        for (int i = 0; i < 20; ++i) filters.push_back({{"filterName", fmt::format("Filter {}", i)}, {"filterEnabled", true}});
        return Answer(Json{{"filters", filters}});
    };
    obs.answers["GetSceneItemList"] = [](const Json&) {
        Json items = Json::array();
        for (int i = 0; i < 20; ++i) {
            items.push_back({{"sourceName", fmt::format("Item {}", i)}, {"sceneItemId", i}, {"sceneItemEnabled", i % 2 == 0}});
        }
        return Answer(Json{{"sceneItems", items}});
    };
    return obs;
}

// The uuid text of Scene `i` of `crowded_obs`.
std::string crowded_scene(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", 1, i); }

// The catalog of a `crowded_obs` of 50 scenes and 5 inputs, loaded with small caps.
struct CrowdedCatalog {
    ObsWorld world;
    std::shared_ptr<ObsConnection> connection = world.studio();
    ScriptedRequester obs = crowded_obs(50, 5);
    ObsCatalogCaps caps;

    explicit CrowdedCatalog(ObsCatalogCaps kept) : caps(kept) {
        EXPECT_TRUE(run_sync(refresh_obs_catalog(obs, *connection, caps)));
    }
    // Applies OBS's switch (of the scene on air or in preview) to Scene `i` and, when the
    // event asks for it, the scene's items, as the session does.
    EventOutcome switch_to(std::string_view type, int i) {
        const Json data{{"sceneName", fmt::format("Scene {}", i)}, {"sceneUuid", crowded_scene(i)}};
        auto outcome = apply_obs_event(*connection->live.lock(), {std::string(type), data}, Instant{}, caps);
        if (outcome == EventOutcome::AskSceneItems) run_sync(ask_switched_scene_items(obs, *connection, crowded_scene(i), caps));
        return outcome;
    }
};

TEST(ObsCatalog, AHugeCatalogIsKeptUpToItsCapsAndOnlyWhatIsKeptIsAskedAbout) {
    ObsWorld world;
    auto connection = world.studio();
    auto obs = crowded_obs(20'000, 20'000);
    const auto kept = run_sync(refresh_obs_catalog(obs, *connection));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->trimmed);
    const auto& caps = kObsCatalogCaps;
    // Ten fixed requests, two per kept input, one filter list per source until the filters
    // are full, and per kept scene its item list, which says which items are shown. The
    // scenes on air and in preview are kept besides the first ones, with their 20 items each.
    EXPECT_EQ(obs.seen.size(), 10 + 2 * caps.inputs + caps.filters / 20 + (caps.scenes + 2));

    auto live = connection->live.lock();
    ASSERT_EQ(live->scenes.size(), caps.scenes + 2);
    EXPECT_EQ(live->scenes.front().name, "Scene 19999");  // the top of OBS's list
    EXPECT_EQ(live->scenes[caps.scenes].name, "Scene 1");
    EXPECT_EQ(live->scenes.back().name, "Scene 0");
    EXPECT_EQ(uuid_text(live->scenes.back().uuid), live->program_scene_uuid);
    EXPECT_EQ(live->inputs.size(), caps.inputs);
    EXPECT_EQ(live->media.size(), caps.inputs);
    EXPECT_EQ(live->inputs.front().name, "Input 0");
    EXPECT_EQ(live->items.size(), caps.scenes + 2);  // every kept scene has its entry
    // The scenes on air and in preview have their items although the first scenes fill the cap.
    EXPECT_EQ(live->items[live->program_scene_uuid].size(), 20u);
    EXPECT_FALSE(live->items[live->program_scene_uuid][1].enabled);  // as the item list says
    EXPECT_EQ(live->items[live->preview_scene_uuid].size(), 20u);
    std::size_t items = 0;
    for (const auto& [scene, list] : live->items) items += list.size();
    EXPECT_EQ(items, caps.items + 40);
    std::size_t filters = 0;
    for (const auto& [source, list] : live->filters) filters += list.size();
    EXPECT_EQ(filters, caps.filters);
}

TEST(ObsCatalog, AScenePastTheCapThatOBSSwitchesToIsKeptWithItsItemsWithoutAReload) {
    CrowdedCatalog crowded({.scenes = 10, .inputs = 10, .items = 100, .filters = 100, .on_air_scene_items = 5});
    auto& [world, connection, obs, caps] = crowded;
    const auto scene = crowded_scene;
    auto switch_to = [&](std::string_view type, int i) { return crowded.switch_to(type, i); };
    const auto seen = obs.seen.size();
    // Scene 20 lies past the first ten kept (Scene 49 down to Scene 40); Scene 0 was on air.
    EXPECT_EQ(switch_to("CurrentProgramSceneChanged", 20), EventOutcome::AskSceneItems);
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 21), EventOutcome::AskSceneItems);
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 45), EventOutcome::Applied);  // already kept
    {
        auto live = connection->live.lock();
        ASSERT_EQ(live->scenes.size(), caps.scenes + 2);  // Scenes 0 and 1 went; 20 and 21 came
        EXPECT_EQ(live->scenes[caps.scenes].name, "Scene 20");
        EXPECT_EQ(live->scenes[caps.scenes + 1].name, "Scene 21");
        EXPECT_EQ(live->items[scene(20)].size(), caps.on_air_scene_items);
        EXPECT_EQ(live->items[scene(21)].size(), caps.on_air_scene_items);
        EXPECT_EQ(live->items.count(scene(0)) + live->items.count(scene(1)), 0u);
    }
    // Only the two scenes' item lists were asked: no reload.
    EXPECT_EQ(obs.seen.size(), seen + 2);
    for (std::size_t i = seen; i < obs.seen.size(); ++i) EXPECT_NE(obs.seen[i].first, "GetSceneList");

    // A peer switching on and on keeps at most the scenes on air and in preview past the cap.
    for (int i = 22; i < 30; ++i) switch_to(i % 2 == 0 ? "CurrentProgramSceneChanged" : "CurrentPreviewSceneChanged", i);
    auto live = connection->live.lock();
    EXPECT_EQ(live->scenes.size(), caps.scenes + 2);
    EXPECT_EQ(live->items.size(), caps.scenes + 2);
    EXPECT_EQ(live->program_scene_uuid, scene(28));
    EXPECT_EQ(live->items[scene(29)].size(), caps.on_air_scene_items);
}

TEST(ObsCatalog, AScenesItemsTheCapCutShortAreAskedForWhileItIsOnAirOrInPreview) {
    // Scenes 49 to 46 fill 80 of the 90 items kept; Scene 45 keeps 10 of its 20 and Scenes
    // 44 to 40 none. A scene on air keeps 15.
    CrowdedCatalog crowded({.scenes = 10, .inputs = 10, .items = 90, .filters = 100, .on_air_scene_items = 15});
    auto& [world, connection, obs, caps] = crowded;
    const auto items = [&](int i) { return connection->live.lock()->items.at(crowded_scene(i)).size(); };
    ASSERT_EQ(items(44), 0u);
    ASSERT_EQ(items(45), 10u);
    auto switch_to = [&](std::string_view type, int i) { return crowded.switch_to(type, i); };
    const auto seen = obs.seen.size();
    EXPECT_EQ(switch_to("CurrentProgramSceneChanged", 44), EventOutcome::AskSceneItems);
    EXPECT_EQ(items(44), caps.on_air_scene_items);
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 45), EventOutcome::AskSceneItems);
    EXPECT_EQ(items(45), caps.on_air_scene_items);
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 49), EventOutcome::Applied);  // it has all its items
    EXPECT_EQ(items(45), 10u);  // neither on air nor in preview: back to what the load kept
    EXPECT_EQ(items(44), caps.on_air_scene_items);
    // A scene already shown isn't asked again; one that leaves both places gives its items back.
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 44), EventOutcome::Applied);
    EXPECT_EQ(switch_to("CurrentProgramSceneChanged", 43), EventOutcome::AskSceneItems);
    EXPECT_EQ(items(44), caps.on_air_scene_items);  // still in preview
    EXPECT_EQ(switch_to("CurrentPreviewSceneChanged", 0), EventOutcome::Applied);
    EXPECT_EQ(items(44), 0u);
    EXPECT_EQ(items(43), caps.on_air_scene_items);
    // One item list for each scene that came to be shown, nothing else.
    const auto types = obs.types();
    EXPECT_EQ(std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(seen), types.end()),
              std::vector<std::string>(3, "GetSceneItemList"));
}

TEST(ObsCatalog, TheEditorsFirstPollAfterALoadOnlyHandsTheWrittenTextOver) {
    ObsWorld world;
    auto connection = world.local();
    auto obs = crowded_obs(2'000, 2'000);
    ASSERT_TRUE(run_sync(refresh_obs_catalog(obs, *connection)));
    ASSERT_NE(connection->live.lock()->catalog_text.version, 0u);
    std::string answer;
    std::uint64_t allocated = 0;
    {
        corvanel::testing::AllocationMeter meter;
        answer = obs_status_snapshot(*world.shared, "");
        allocated = meter.total();
    }
    // The lists as the load left them, written out.
    std::string expected;
    {
        auto live = connection->live.lock();
        const auto text = obs_catalog_text(live->catalog_text.version, *live);
        expected = fmt::format(R"({{"status":"Connected to OBS 31.0.0-beta1+git","connected":true,{},)"
                               R"("hosts":[{{"name":"studio","host":"10.0.0.2","port":4455}}],{}}})",
                               *text.before_hosts, *text.after_hosts);
    }
    ASSERT_GT(answer.size(), 500'000u);
    EXPECT_EQ(answer, expected);
    // The poll costs the answer's own text and little more: nothing is written on its thread.
    if (corvanel::testing::AllocationMeter::available()) {
        EXPECT_LT(allocated, answer.size() + answer.size() / 2);
    }
}

}  // namespace
}  // namespace corvanel::obs
