// OBS key actions: the request each kind becomes or the reason it can't, screenshots, and
// the log line when no client is connected.
#include <gtest/gtest.h>

#include "obs/link.h"
#include "obs/live.h"
#include "obs_fixture.h"

// The tables below leave the trailing members of their rows at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::obs {
namespace {

using corvanel::testing::action;
using testing::ObsWorld;
using testing::uuid_of;

using namespace testing::uuids;

// The state the tables below count on. Toggles turn it round: recording is on, so "record" stops
// it; no stream is set active, so "stream" starts one; Mic is muted (1), so "mute" unmutes it;
// Clip is playing (1), so "media" pauses it; the filter is on and the camera hidden, so each
// flips. Changing a value here changes the expected requests.
ObsLive connected_live() {
    ObsLive live;
    live.connected = true;
    // The order matters, as slots count from 1 in this list: slot 2 is Intro.
    live.scenes = {{"Live", uuid_of(kOne)}, {"Intro", uuid_of(kTwo)}};
    // Intro is on air, so a screenshot without a source names it.
    live.program_scene_uuid = kTwo;
    live.inputs = {{"Mic", uuid_of(kMic), 1}};
    live.media = {{"Clip", uuid_of(kClip), 1}};
    live.items[std::string(kOne)] = {{"Camera", 4, false}};
    live.filters["Mic"] = {{"Noise", true}};
    live.record_state.active = true;
    return live;
}

// Returns the action by value, so it outlives the parsed key action `a`. JSON of another action
// type makes std::get throw std::bad_variant_access.
profiles::ObsAction obs_action(std::string_view json) {
    const auto a = testing::obs_action_of(json);
    return std::get<profiles::Action::Obs>(a.as_variant())->action;
}

TEST(ObsKeyActions, EachKindBecomesItsRequestOrItsReason) {
    struct Case {
        std::string action;
        std::string expected;  // "Type data" or the reason
        bool studio = false;
        std::string host;
    };
    // Requests are compared as text, so the data's keys have to stand in alphabetical order. A
    // slot wins over the scene's name, and one out of range (0 or 3, with two scenes) fails
    // without falling back to the name. A source is looked up in its own scene only: item 99 isn't
    // in Live, so the name Camera finds item 4, while Intro has no items and so fails even for
    // item 4. Blank vendor data becomes an empty object.
    const std::vector<Case> cases{
        {R"({"do":"scene","scene":{"name":"Live"}})", R"(SetCurrentProgramScene {"sceneUuid":"11111111-1111-4111-8111-111111111111"})"},
        {R"({"do":"scene","scene":{"name":"Live"}})", R"(SetCurrentPreviewScene {"sceneUuid":"11111111-1111-4111-8111-111111111111"})", true},
        {R"({"do":"scene","slot":2,"scene":{"name":"Live"}})", R"(SetCurrentProgramScene {"sceneUuid":"22222222-2222-4222-8222-222222222222"})"},
        {R"({"do":"scene","slot":0,"scene":{"name":"Live"}})", "that scene isn't in OBS"},
        {R"({"do":"scene","slot":3,"scene":{"name":"Live"}})", "that scene isn't in OBS"},
        {R"({"do":"scene","scene":{"name":"Gone"}})", "that scene isn't in OBS"},
        {R"({"do":"transition"})", "TriggerStudioModeTransition {}"},
        {R"({"do":"studioMode"})", R"(SetStudioModeEnabled {"studioModeEnabled":true})"},
        {R"({"do":"record"})", "StopRecord {}"},
        {R"({"do":"record","mode":"on"})", "StartRecord {}"},  // sent even while recording
        {R"({"do":"stream"})", "StartStream {}"},
        {R"({"do":"stream","mode":"off"})", "StopStream {}"},
        {R"({"do":"pauseRecord"})", "ToggleRecordPause {}"},
        {R"({"do":"replayBuffer"})", "StartReplayBuffer {}"},
        {R"({"do":"saveReplay"})", "SaveReplayBuffer {}"},
        {R"({"do":"virtualCam","mode":"off"})", "StopVirtualCam {}"},
        {R"({"do":"mute","input":{"name":"Mic"}})", R"(SetInputMute {"inputMuted":false,"inputUuid":"33333333-3333-4333-8333-333333333333"})"},
        {R"({"do":"mute","input":{"name":"Mic"},"mode":"on"})", R"(SetInputMute {"inputMuted":true,"inputUuid":"33333333-3333-4333-8333-333333333333"})"},
        {R"({"do":"mute","input":{"name":"Clip"}})", "that input isn't in OBS"},
        {R"({"do":"hotkey","name":"OBSBasic.Screenshot"})", R"(TriggerHotkeyByName {"hotkeyName":"OBSBasic.Screenshot"})"},
        {R"({"do":"filter","source":"Mic","filter":"Noise"})", R"(SetSourceFilterEnabled {"filterEnabled":false,"filterName":"Noise","sourceName":"Mic"})"},
        {R"({"do":"filter","source":"Mic","filter":"Blur"})", "that filter isn't in OBS"},
        {R"({"do":"media","input":{"name":"Clip"}})", R"(TriggerMediaInputAction {"inputUuid":"44444444-4444-4444-8444-444444444444","mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE"})"},
        {R"({"do":"media","input":{"name":"Clip"},"control":"next"})", R"(TriggerMediaInputAction {"inputUuid":"44444444-4444-4444-8444-444444444444","mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT"})"},
        {R"({"do":"media","input":{"name":"Mic"}})", "that media source isn't in OBS"},
        {R"({"do":"vendor","vendor":"v","request":"r","data":"  "})", R"(CallVendorRequest {"requestData":{},"requestType":"r","vendorName":"v"})"},
        {R"({"do":"vendor","vendor":"v","request":"r","data":"[1,2]"})", R"(CallVendorRequest {"requestData":[1,2],"requestType":"r","vendorName":"v"})"},
        {R"({"do":"source","scene":{"name":"Live"},"item":99,"name":"Camera"})", R"(SetSceneItemEnabled {"sceneItemEnabled":true,"sceneItemId":4,"sceneUuid":"11111111-1111-4111-8111-111111111111"})"},
        {R"({"do":"source","scene":{"name":"Intro"},"item":4,"name":"Camera"})", "that source isn't in OBS"},
        {R"({"do":"screenshot","folder":"/shots"})", R"(SaveSourceScreenshot {"imageFilePath":"/shots/OBS 2025-03-07 09-05-03.png","imageFormat":"png","sourceName":"Intro"})"},
        {R"({"do":"screenshot","source":"Cam"})", "pick a folder on the PC OBS runs on", false, "10.0.0.2"},
        {R"({"do":"screenshot","source":"Cam"})", R"(SaveSourceScreenshot {"imageFilePath":"/home/u/Pictures/OBS 2025-03-07 09-05-03.png","imageFormat":"png","sourceName":"Cam"})"},
        {R"({"do":"stats","metric":"cpu"})", "(nothing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Made anew for each row, so that one row's studio mode can't reach the next.
        auto live = connected_live();
        live.studio_mode = c.studio;
        const ScreenshotPlace place{c.host, platform::LocalTime{2025, 3, 7, 9, 5, 3},
                                    [] { return std::filesystem::path("/home/u/Pictures"); }};
        // Puts the row's action inside a whole key action, the form `obs_action` parses.
        const auto prepared = prepare_obs_request(obs_action(R"({"type":"obs","action":)" + c.action + "}"), live, place);
        std::string got;
        // Three results are told apart: an error holding the reason, a success without a request
        // (as for stats, which has nothing to send), and a request.
        if (!prepared) {
            got = prepared.error();
        } else if (!*prepared) {
            got = "(nothing)";
        } else {
            got = (*prepared)->type + " " + (*prepared)->data;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ObsKeyActions, ScreenshotsNeedASceneOnAirAndAPicturesFolder) {
    auto live = connected_live();
    live.program_scene_uuid.clear();
    // Both the scene and the folder are missing here, and the first check shows that the scene's
    // reason comes first. Naming a source takes away the need for a scene, so the second check
    // gets as far as the folder.
    ScreenshotPlace place{"", {}, [] { return std::optional<std::filesystem::path>(); }};
    const auto shot = obs_action(R"({"type":"obs","action":{"do":"screenshot"}})");
    EXPECT_EQ(prepare_obs_request(shot, live, place).error(), "there's no scene on air");
    const auto named = obs_action(R"({"type":"obs","action":{"do":"screenshot","source":"Cam"}})");
    EXPECT_EQ(prepare_obs_request(named, live, place).error(), "couldn't find the Pictures folder");
    // A Pictures folder whose name isn't UTF-8 still gives a request, not an exception.
    const ScreenshotPlace latin1{"", platform::LocalTime{2025, 3, 7, 9, 5, 3},
                                 [] { return std::filesystem::path("/home/u/Bilder-\xe9t\xe9"); }};
    const auto prepared = prepare_obs_request(named, live, latin1);
    ASSERT_TRUE(prepared && *prepared);
    // Parses without exceptions: bad text gives a discarded value, which isn't an object, so the
    // next check fails and prints the data.
    const auto data = Json::parse((*prepared)->data, nullptr, false);
    ASSERT_TRUE(data.is_object()) << (*prepared)->data;
    // The byte E9 alone isn't valid UTF-8, so U+FFFD takes its place. Only the path's end is
    // compared, from the "t" between the two bad bytes on.
    EXPECT_TRUE(data.value("imageFilePath", "").ends_with("t\uFFFD/OBS 2025-03-07 09-05-03.png")) << (*prepared)->data;
    // A bad vendor text names the reader's reason.
    const auto vendor = obs_action(R"({"type":"obs","action":{"do":"vendor","data":"{"}})");
    // The data is a lone opening brace. Only the start is compared, since the rest is the JSON
    // reader's own wording.
    EXPECT_TRUE(prepare_obs_request(vendor, live, place).error().starts_with("the data isn't JSON: "));
}

TEST(ObsKeyActions, WithoutAClientOnlyALogLine) {
    ObsWorld world;
    run_obs_action(*world.shared, world.local(), obs_action(R"({"type":"obs","action":{"do":"record"}})"));
    run_obs_action(*world.shared, world.local(), obs_action(R"({"type":"obs","action":{"do":"mute","input":{"name":"Mic","uuid":""},"mode":"off"}})"));
    // The lines come in the order of the calls and spell out the parsed action with its defaults:
    // "record" without a mode is Toggle with hold on, while "off" in the second reads as Off.
    EXPECT_EQ(world.log(), (std::vector<std::string>{
                               "Record { mode: Toggle, hold: true, hold_secs: None }: OBS isn't connected",
                               R"(Mute { input: ObsRef { name: "Mic", uuid: "" }, mode: Off }: OBS isn't connected)"}));
}

}  // namespace
}  // namespace corvanel::obs
