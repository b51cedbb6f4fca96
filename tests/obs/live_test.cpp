// Lookups by uuid then name, the arithmetic behind meters and statistics, how each OBS
// event changes what is kept (and an ill-formed one changes nothing), and the handshake's
// authentication helpers.
#include "obs/live.h"

#include <gtest/gtest.h>

#include "obs/catalog.h"
#include "obs_fixture.h"

namespace corvanel::obs {
namespace {

using testing::uuid_of;

using namespace testing::uuids;

// Both scenes have the same name, so just their uuids tell them apart, and only the first has
// items. The catalog text isn't renewed, as these tests read the fields and not the editor's
// snapshot.
ObsLive sample_live() {
    ObsLive live;
    live.scenes = {{"Same", uuid_of(kOne)}, {"Same", uuid_of(kTwo)}};
    live.inputs = {{"Mic", uuid_of(kMic), 0}};
    live.media = {{"Clip", uuid_of(kClip), 0}};
    live.items[std::string(kOne)] = {{"Camera", 1, true}, {"Logo", 2, false}};
    live.filters["Mic"] = {{"Noise", true}, {"Gate", false}};
    return live;
}

TEST(ObsLookups, UuidFirstThenNameAndNeverTheEmptyName) {
    const auto live = sample_live();
    // The expected value is a pointer into live.scenes, which tells the two scenes of one name
    // apart where comparing names couldn't.
    struct Case {
        profiles::ObsRef ref;
        const ObsScene* expected;
    };
    const std::vector<Case> cases{
        {{"Same", std::string(kTwo)}, &live.scenes[1]},      // the uuid wins over the name
        {{"Same", ""}, &live.scenes[0]},                     // two of a name: the first listed
        {{"Same", std::string(kTwo.substr(1))}, &live.scenes[0]},  // 35 characters: by name
        {{"", "99999999-9999-4999-8999-999999999999"}, nullptr},
        {{"", ""}, nullptr},
        {{"same", ""}, nullptr},                             // names match case and all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.name + "/" + c.ref.uuid);
        EXPECT_EQ(find_obs_scene(live.scenes, c.ref), c.expected);
    }
    EXPECT_EQ(find_obs_input(live.inputs, {"Mic", ""}), &live.inputs[0]);
    // Inputs and media are searched by the same function, but as separate lists, so an input's
    // name isn't found among the media.
    EXPECT_EQ(find_obs_input(live.media, {"Mic", ""}), nullptr);

    // Three answers: 1 for enabled, 0 for disabled and 2 when the filter or its source isn't
    // known.
    EXPECT_EQ(obs_named_state(live, "Mic", "Noise"), 1);
    EXPECT_EQ(obs_named_state(live, "Mic", "Gate"), 0);
    EXPECT_EQ(obs_named_state(live, "Mic", "Blur"), 2);
    EXPECT_EQ(obs_named_state(live, "Desk", "Noise"), 2);

    // Items: by id first, else by name.
    const auto by_id = find_obs_scene_item(live, {"", std::string(kOne)}, 1, "Logo");
    // Stops the test here if nothing was found, since the next line dereferences the result.
    ASSERT_TRUE(by_id);
    // Id 1 is Camera although the name given was Logo: a matching id settles it.
    EXPECT_EQ(by_id->item->name, "Camera");
    // No item has id 99, so the name decides and leads to Logo, whose id is 2.
    const auto by_name = find_obs_scene_item(live, {"", std::string(kOne)}, 99, "Logo");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->item->id, 2);
    EXPECT_FALSE(find_obs_scene_item(live, {"", std::string(kTwo)}, 1, "Camera"));  // no items entry
}

TEST(ObsLookups, SlotsAndPreviewDemand) {
    auto live = sample_live();
    // Slots count from 1, so 0 and anything past the last scene give null rather than a neighbour.
    EXPECT_EQ(scene_in_slot(live.scenes, 1), &live.scenes[0]);
    EXPECT_EQ(scene_in_slot(live.scenes, 0), nullptr);
    EXPECT_EQ(scene_in_slot(live.scenes, 3), nullptr);
    // The lookup takes no time argument, so the entry counts whatever its deadline is.
    live.previews_wanted[std::string(kTwo)] = Instant{};
    const auto wanted = wanted_preview_scenes(live);
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].uuid, uuid_of(kTwo));
}

// Covers the plain calculations, mostly at the edges where a division, a logarithm or a conversion
// could go wrong.
TEST(ObsArithmetic, MetersSharesBitrateAndDurations) {
    EXPECT_EQ(meter_level(1.0), 10);
    // Half the amplitude is about 6 dB down and costs just one step of ten, so the steps aren't
    // linear in amplitude.
    EXPECT_EQ(meter_level(0.5), 9);
    EXPECT_EQ(meter_level(0.001), 0);
    EXPECT_EQ(meter_level(0.0), 0);
    EXPECT_EQ(meter_level(-1.0), 0);
    // NaN fails every ordinary comparison, so it needs its own way to 0; values above full scale
    // stop at 10.
    EXPECT_EQ(meter_level(std::nan("")), 0);
    EXPECT_EQ(meter_level(4.0), 10);

    // The current total and skipped count come first, then the earlier pair: 10 - 5 = 5 skipped
    // out of 200 - 100 = 100 frames is 5 percent.
    EXPECT_DOUBLE_EQ(skipped_share(200, 10, 100, 5), 5.0);
    EXPECT_EQ(skipped_share(100, 10, 100, 5), 0.0);  // the total didn't grow
    EXPECT_EQ(skipped_share(50, 10, 100, 5), 0.0);   // an output restarted
    EXPECT_EQ(skipped_share(200, 1, 100, 5), 0.0);   // a shrinking skipped count grows by 0

    // 750,000 bytes in one second are 6,000,000 bits, so 6000 kilobits per second.
    EXPECT_DOUBLE_EQ(stream_bitrate(1'750'000, 1'000'000, 1.0), 6000.0);
    // With the interval raised to 0.1 s, 1000 bytes are 8 kilobits in a tenth of a second, so 80,
    // and there is no division by zero.
    EXPECT_DOUBLE_EQ(stream_bitrate(1'000, 0, 0.0), 80.0);  // at least 0.1 s apart
    // The byte count went backwards, which must give 0 and not a huge or negative rate.
    EXPECT_EQ(stream_bitrate(0, 1'000, 1.0), 0.0);

    // Milliseconds become whole seconds by cutting off, so 59,999 is still 59. Negative and
    // infinite input gives 0, as converting either to an unsigned number would be undefined.
    EXPECT_EQ(duration_secs(59'999), 59u);
    EXPECT_EQ(duration_secs(-5), 0u);
    EXPECT_EQ(duration_secs(std::numeric_limits<double>::infinity()), 0u);

    // Mic's loudest value is 0.5, which is level 9. An input without usable levels stays in the
    // result at 0, while one whose name isn't text is dropped.
    const Json meters = {{"inputs",
                          {{{"inputName", "Mic"}, {"inputLevelsMul", {{0.1, 0.5, 0.2}, {0.1, 0.25, 0.1}}}},
                           {{"inputName", "Desk"}, {"inputLevelsMul", Json::array()}},
                           {{"inputName", 7}},
                           {{"inputName", "Odd"}, {"inputLevelsMul", {{"x"}, 3}}}}}};
    EXPECT_EQ(meter_levels(meters), (std::map<std::string, std::uint8_t>{{"Mic", 9}, {"Desk", 0}, {"Odd", 0}}));
}

// Runs one state through a series of events, so many steps start from what earlier ones left
// behind.
TEST(ObsEvents, EachEventChangesItsOwnFields) {
    const Instant now{std::chrono::seconds(100)};
    // Passes the fixed time along with each event, so stamps can be compared exactly.
    auto apply = [&](ObsLive& live, std::string type, Json data) { return apply_obs_event(live, {type, data}, now); };

    auto live = sample_live();
    EXPECT_EQ(apply(live, "CurrentProgramSceneChanged", {{"sceneName", "x"}, {"sceneUuid", kTwo}}), EventOutcome::Applied);
    EXPECT_EQ(live.program_scene_uuid, kTwo);
    apply(live, "CurrentPreviewSceneChanged", {{"sceneUuid", kOne}});
    EXPECT_EQ(live.preview_scene_uuid, kOne);
    EXPECT_EQ(apply(live, "StudioModeStateChanged", {{"studioModeEnabled", false}}), EventOutcome::Applied);
    // Turning studio mode on both sets the flag and asks the caller to reload the catalog; turning
    // it off above asked for nothing.
    EXPECT_EQ(apply(live, "StudioModeStateChanged", {{"studioModeEnabled", true}}), EventOutcome::ReloadCatalog);
    EXPECT_TRUE(live.studio_mode);
    apply(live, "InputMuteStateChanged", {{"inputUuid", kMic}, {"inputMuted", true}});
    EXPECT_EQ(live.inputs[0].state, 1);
    apply(live, "InputMuteStateChanged", {{"inputUuid", kClip}, {"inputMuted", true}});  // not an input: no insertion
    EXPECT_EQ(live.inputs.size(), 1u);

    // Next counts as paused, state 2, like pause itself. NONE is expected to leave the state
    // alone: it runs right after RESTART, so the 1 is the value already there. The order of the
    // rows matters for that.
    const std::vector<std::pair<std::string, std::uint8_t>> media{
        {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY", 1},     {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE", 2},
        {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT", 2},     {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP", 0},
        {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART", 1},  {"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NONE", 1}};
    for (const auto& [action, state] : media) {
        apply(live, "MediaInputActionTriggered", {{"inputUuid", kClip}, {"mediaAction", action}});
        EXPECT_EQ(live.media[0].state, state) << action;
    }
    // Ending and starting are events of their own, without a mediaAction field.
    apply(live, "MediaInputPlaybackEnded", {{"inputUuid", kClip}});
    EXPECT_EQ(live.media[0].state, 0);
    apply(live, "MediaInputPlaybackStarted", {{"inputUuid", kClip}});
    EXPECT_EQ(live.media[0].state, 1);

    apply(live, "SourceFilterEnableStateChanged", {{"sourceName", "Mic"}, {"filterName", "Gate"}, {"filterEnabled", true}});
    EXPECT_EQ(obs_named_state(live, "Mic", "Gate"), 1);
    // Item id 2 is the second entry, at index 1; the id is not an index.
    apply(live, "SceneItemEnableStateChanged", {{"sceneUuid", kOne}, {"sceneItemId", 2}, {"sceneItemEnabled", true}});
    EXPECT_TRUE(live.items[std::string(kOne)][1].enabled);

    // Outputs: stopping leaves the recording active until it has stopped.
    apply(live, "RecordStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
    // Set by hand, because these events carry no elapsed time. The next check shows that pausing
    // keeps it.
    live.record_state.secs = 12;
    apply(live, "RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}});
    EXPECT_EQ(live.record_state, (ObsOutputState{12, true, true, false}));
    apply(live, "RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPING"}});
    EXPECT_TRUE(live.record_state.active);
    // Once stopped, everything is reset, the 12 seconds included, so the next recording doesn't
    // begin with old values.
    apply(live, "RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}});
    EXPECT_EQ(live.record_state, ObsOutputState{});
    // There is no outputActive here: the output state alone has to make the stream active.
    apply(live, "StreamStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
    apply(live, "StreamStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_RECONNECTING"}});
    // A stream that is reconnecting still counts as active, with the warning set until it has
    // reconnected.
    EXPECT_EQ(live.stream_state, (ObsOutputState{0, true, false, true}));
    apply(live, "StreamStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_RECONNECTED"}});
    EXPECT_FALSE(live.stream_state.warning);

    apply(live, "ReplayBufferStateChanged", {{"outputActive", true}});
    apply(live, "VirtualcamStateChanged", {{"outputActive", true}});
    apply(live, "ReplayBufferSaved", {{"savedReplayPath", "/tmp/r.mkv"}});
    EXPECT_TRUE(live.replay_buffer_active);
    EXPECT_TRUE(live.virtual_cam_active);
    // The stamp is the time passed in with the event, not one read from a clock.
    EXPECT_EQ(live.replay_saved_at, now);

    // These change the catalog's structure, so they ask for a reload even with empty data instead
    // of patching single fields.
    for (const auto* type : {"SceneCreated", "InputNameChanged", "SourceFilterRemoved", "CurrentSceneCollectionChanged"}) {
        EXPECT_EQ(apply(live, type, Json::object()), EventOutcome::ReloadCatalog) << type;
    }
}

TEST(ObsEvents, EventsWithMissingOrIllTypedFieldsChangeNothing) {
    const auto before = sample_live();
    // Rows lack a needed field, give it the wrong type, such as the text "2" for an item id, or
    // use an unknown event type.
    for (const auto& [type, data] : std::vector<std::pair<std::string, Json>>{
             {"CurrentProgramSceneChanged", {{"sceneName", "Same"}}},
             {"CurrentProgramSceneChanged", {{"sceneUuid", 12}}},
             {"InputMuteStateChanged", {{"inputUuid", kMic}, {"inputMuted", "yes"}}},
             {"SceneItemEnableStateChanged", {{"sceneUuid", kOne}, {"sceneItemId", "2"}, {"sceneItemEnabled", true}}},
             {"RecordStateChanged", {{"outputState", nullptr}}},
             {"StudioModeStateChanged", Json::object()},
             {"UnknownEvent", {{"anything", 1}}}}) {
        // A fresh state for each row, so a change made by one can't hide in the next.
        auto live = sample_live();
        // Applied here means just that no reload is needed. The studio mode event without its
        // field must not ask for one either.
        EXPECT_EQ(apply_obs_event(live, {type, data}, Instant{}), EventOutcome::Applied) << type;
        EXPECT_EQ(live.program_scene_uuid, before.program_scene_uuid) << type;
        EXPECT_EQ(live.inputs, before.inputs) << type;
        EXPECT_EQ(live.items, before.items) << type;
        EXPECT_EQ(live.record_state, before.record_state) << type;
        EXPECT_EQ(live.studio_mode, before.studio_mode) << type;
    }
}

// The response takes the password, then the salt, then the challenge. Swapping the last two would
// give a different hash, which the fixed example catches.
TEST(ObsClientHelpers, AuthAndBase64) {
    // The example of the protocol's documentation (also worked out with Python's hashlib).
    EXPECT_EQ(obs_auth_response("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    // The second argument caps the decoded size; "hi" is 2 bytes and well within it.
    EXPECT_EQ(decode_base64("aGk=", 100), "hi");
    EXPECT_EQ(decode_base64("aGk", 100), std::nullopt);       // no padding
    EXPECT_EQ(decode_base64("a*k=", 100), std::nullopt);
    // Eight characters without padding decode to 6 bytes, more than the 4 allowed.
    EXPECT_EQ(decode_base64("aGlhaGlh", 4), std::nullopt);    // over the cap
    // One digit short, so 35 characters. The next has the full 36 but an x where the first hyphen
    // belongs.
    EXPECT_EQ(parse_uuid("11111111-1111-4111-8111-11111111111"), std::nullopt);
    EXPECT_EQ(parse_uuid("11111111x1111-4111-8111-111111111111"), std::nullopt);
}

}  // namespace
}  // namespace corvanel::obs
