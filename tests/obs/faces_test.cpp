// What OBS keys show, the demand they mark, and the editor's snapshot of a connection.
#include "obs/faces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "allocation_meter.h"
#include "obs_fixture.h"

// The tables below leave the trailing members of their rows at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::obs {
namespace {

using corvanel::testing::action;
using render::KeyFace;
using testing::ObsWorld;
using testing::uuid_of;

// These are the exact colours the faces must use. In the cases below red marks on air, recording,
// muted or a critical figure, amber marks something missing, paused or at a warning level, and
// green marks a preview, an enabled filter or a taken screenshot.
constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};
constexpr render::Rgb kAmber{0xF2, 0xA3, 0x3A};
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};
using namespace testing::uuids;

// Returns the key by value, so it outlives the parsed action. std::get throws if the JSON isn't an
// action of type obs, which fails the test at once.
profiles::ObsKey obs_key(std::string_view json) {
    return *std::get<profiles::Action::Obs>(testing::obs_action_of(json).as_variant());
}

// The part of a KeyFace that the tables compare. Border and meter are left out, so tests that care
// about them check them on the face itself.
struct Look {
    std::optional<std::string> title;
    std::optional<std::string> value;
    std::optional<render::Rgb> stripe;
    bool dimmed = false;
    std::optional<std::string> glyph;
    // Compares every member, so a row that stops after its title also asserts that there is no
    // value, stripe or glyph and that the key isn't dimmed.
    bool operator==(const Look&) const = default;
};
// The braces fill Look by position, so their order has to follow its declaration.
Look look(const KeyFace& f) { return {f.face_title, f.value, f.stripe, f.dimmed, f.face_glyph}; }

// Puts the connection in a connected state with a small catalog. No media are listed, which is why
// the media key for Clip is expected to show as missing. The lock is held until the function
// returns.
void connect(ObsConnection& connection) {
    auto live = connection.live.lock();
    live->connected = true;
    live->scenes = {{"Live", uuid_of(kOne)}, {"Intro", uuid_of(kTwo)}};
    // The same scene is on air and in preview, so the border test below can show which of the two
    // wins.
    live->program_scene_uuid = kOne;
    live->preview_scene_uuid = kOne;
    live->inputs = {{"Mic", uuid_of(kTwo), 0}};
    live->meters["Mic"] = 7;
    // Items are kept under the scene's uuid, while filters are kept under the source's name.
    // Camera has id 1 and is disabled, hence the dimmed face with the eye-off glyph.
    live->items[std::string(kOne)] = {{"Camera", 1, false}};
    live->filters["Mic"] = {{"Noise", true}};
    // Has to come last: the editor's snapshot uses the text written here, so fields changed
    // afterwards wouldn't appear in it.
    renew_obs_catalog_text(*live);
}

TEST(ObsFaces, WhatEachKeyShows) {
    ObsWorld world;
    connect(*world.local());
    // The key holds just the inner action object; the loop wraps it in the rest of the key's JSON.
    struct Case {
        std::string key;
        Look expected;
    };
    // An empty reference asks the user to pick something, while a name that isn't in the catalog
    // shows as missing in amber. A hotkey shows what follows its last dot, so "Trailing." has an
    // empty title, which differs from the absent title of slot 7, past the two scenes listed.
    const std::vector<Case> cases{
        {R"({"do":"transition"})", {"To air", {}, {}, true}},
        {R"({"do":"studioMode"})", {"Studio mode"}},
        {R"({"do":"record"})", {"Record"}},
        {R"({"do":"stats","metric":"recordTime"})", {"Not recording"}},
        {R"({"do":"stats","metric":"streamTime"})", {"Not live"}},
        {R"({"do":"pauseRecord"})", {"Pause", {}, {}, true}},
        {R"({"do":"replayBuffer"})", {"Replay"}},
        {R"({"do":"saveReplay"})", {"Save replay", {}, {}, true}},
        {R"({"do":"virtualCam"})", {"Virtual cam", {}, {}, false, "video-off"}},
        {R"({"do":"mute","input":{"name":"Mic"}})", {"Mic"}},
        {R"({"do":"mute","input":{"name":"Desk"}})", {"Missing: Desk", {}, kAmber}},
        {R"({"do":"mute","input":{"name":""}})", {"Pick an input"}},
        {R"({"do":"hotkey","name":"OBSBasic.Start.Recording"})", {"Recording"}},
        {R"({"do":"hotkey","name":"Trailing."})", {""}},
        {R"({"do":"hotkey"})", {"Pick a hotkey"}},
        {R"({"do":"filter","source":"Mic","filter":"Noise"})", {"Noise", {}, kGreen}},
        {R"({"do":"filter","source":"Desk","filter":"Noise"})", {"Missing: Noise", {}, kAmber}},
        {R"({"do":"media","input":{"name":"Clip"}})", {"Missing: Clip", {}, kAmber}},
        {R"({"do":"screenshot"})", {"Screenshot"}},
        {R"({"do":"vendor"})", {"Plugin request"}},
        {R"({"do":"vendor","request":"Flip"})", {"Flip"}},
        {R"({"do":"source","scene":{"name":"Live"},"item":1})", {"Camera", {}, {}, true, "eye-off"}},
        {R"({"do":"source","scene":{"name":"Live"},"item":5})", {"Pick a source"}},
        {R"({"do":"scene","slot":7})", {{}, {}, {}, true}},
        {R"({"do":"scene","scene":{"name":"Gone"}})", {"Missing: Gone", {}, kAmber}},
        {R"({"do":"scene","scene":{"name":"Intro"}})", {"Intro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The added brace closes the outer object, so {"do":"record"} becomes
        // {"type":"obs","action":{"do":"record"}}.
        EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":)" + c.key + "}"))), c.expected);
    }
    // The scene on air has a red border, also while it is in preview too.
    world.local()->live.lock()->studio_mode = true;
    // Live is both the program and the preview scene here, so this fails if the green preview
    // border is chosen before the red one.
    const auto on_air = obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":{"do":"scene","scene":{"name":"Live"}}})"));
    EXPECT_EQ(on_air.border, kRed);
    // The guard is a temporary that ends with this statement, so the lock is free again when the
    // next face is made.
    world.local()->live.lock()->preview_scene_uuid = kTwo;
    // Slots count from 1, so slot 2 is Intro, the scene just put in preview.
    const auto preview = obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":{"do":"scene","slot":2}})"));
    EXPECT_EQ(preview.border, kGreen);
    // A muted input; the meter of one that isn't.
    const auto mic = obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":{"do":"mute","input":{"name":"Mic"}}})"));
    EXPECT_EQ(mic.meter, 7);
    // State 1 of an input means muted. The face then says so in place of the input's name.
    world.local()->live.lock()->inputs[0].state = 1;
    EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":{"do":"mute","input":{"name":"Mic"}}})"))),
              (Look{"Muted", {}, kRed, false, "volume-x"}));
}

// The first four faces are taken before connect, so they show an absent connection; the flashes
// need a connected one.
TEST(ObsFaces, UnknownAndUnconnectedConnectionsAndTheSavedFlashes) {
    ObsWorld world;
    EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","on":"attic","action":{"do":"record"}})"))),
              (Look{"No OBS called attic", {}, {}, true}));
    EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","action":{"do":"record"}})"))),
              (Look{"OBS off", {}, {}, true}));
    // With startObs a press has something to do even while OBS is off, so the key isn't dimmed.
    EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","startObs":true,"action":{"do":"record"}})"))),
              (Look{"OBS off"}));
    EXPECT_EQ(look(obs_key_face(*world.shared, obs_key(R"({"type":"obs","on":"studio","startObs":true,"action":{"do":"record"}})"))),
              (Look{"OBS off", {}, {}, true}));  // a press can't start OBS on another computer

    connect(*world.local());
    // Both stamps are taken from the world's clock, which moves only when the test advances it, so
    // the ages below are exact.
    world.local()->live.lock()->replay_saved_at = world.clock->monotonic_now();
    world.local()->live.lock()->screenshot_at = world.clock->monotonic_now();
    const auto replay = obs_key(R"({"type":"obs","action":{"do":"replayBuffer"}})");
    const auto save = obs_key(R"({"type":"obs","action":{"do":"saveReplay"}})");
    const auto shot = obs_key(R"({"type":"obs","action":{"do":"screenshot"}})");
    world.clock->advance(std::chrono::milliseconds(1900));
    // The replay buffer key and the save key both flash from the one replay_saved_at stamp.
    EXPECT_EQ(look(obs_key_face(*world.shared, replay)), (Look{"Saved", {}, kAmber}));
    EXPECT_EQ(look(obs_key_face(*world.shared, save)), (Look{"Saved", {}, kAmber}));
    EXPECT_EQ(look(obs_key_face(*world.shared, shot)), (Look{"Saved", {}, kGreen}));
    // Now 1900 + 100 = 2000 ms have passed and the flash is over: it shows for less than two
    // seconds, not for two seconds inclusive.
    world.clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(look(obs_key_face(*world.shared, replay)), (Look{"Replay"}));
    EXPECT_EQ(look(obs_key_face(*world.shared, shot)), (Look{"Screenshot"}));
}

// Calls the timecode and statistics faces directly with plain values, so no connection or clock is
// involved.
TEST(ObsFaces, TimecodesAndStatistics) {
    struct Time {
        ObsOutputState state;
        Look expected;
    };
    // The state's members are seconds, active, paused and warning. Hours appear from 3600 s on:
    // 3725 s is 1 h, 2 min and 5 s, so "1:02:05", while 65 s is "1:05". Pausing replaces the
    // label, a warning changes just the colour, and an inactive output shows the idle title
    // whatever its seconds.
    for (const auto& t : std::vector<Time>{{{59, true}, {"REC", "0:59", kRed}},
                                           {{65, true}, {"REC", "1:05", kRed}},
                                           {{3600, true}, {"REC", "1:00:00", kRed}},
                                           {{3725, true, true}, {"Paused", "1:02:05", kAmber}},
                                           {{10, true, false, true}, {"REC", "0:10", kAmber}},
                                           {{10, false}, {"Idle"}}}) {
        EXPECT_EQ(look(obs_timecode_face(t.state, "REC", "Idle")), t.expected);
    }

    using S = profiles::ObsStat;
    ObsLive live;
    // The frame rate is judged against this one: 58.5 of 60 is 97.5% and amber, 54 of 60 is 90%
    // and red.
    live.video_fps = 60;
    // No sample has been taken yet, so a dash stands in for the number instead of a misleading
    // zero.
    EXPECT_EQ(look(obs_stats_face(S::Fps, live)), (Look{"OBS", "—"}));
    EXPECT_EQ(look(obs_stats_face(S::Bitrate, live)), (Look{"Mb/s", "—"}));
    struct Stat {
        S metric;
        ObsStatsSample sample;
        Look expected;
    };
    // A sample's members are fps, dropped share, CPU and free disk, so rows pad with zeros up to
    // the one they test. Colours follow the unrounded value: 0.49 and 0.5 both read "0.5%", but
    // just the second is amber. Whole numbers are rounded with ties to even, so 58.5 reads "58"
    // and 79.9 reads "80%".
    for (const auto& s : std::vector<Stat>{
             {S::Fps, {60}, {"fps", "60"}},
             {S::Fps, {58.5}, {"fps", "58", kAmber}},
             {S::Fps, {54}, {"fps", "54", kRed}},
             {S::Dropped, {0, 0.49}, {"dropped", "0.5%"}},
             {S::Dropped, {0, 0.5}, {"dropped", "0.5%", kAmber}},
             {S::Dropped, {0, 2.0}, {"dropped", "2.0%", kRed}},
             {S::Cpu, {0, 0, 79.9}, {"OBS CPU", "80%", kAmber}},
             {S::Cpu, {0, 0, 80}, {"OBS CPU", "80%", kRed}},
             {S::Disk, {0, 0, 0, 20.5}, {"disk free", "20G"}},
             {S::Disk, {0, 0, 0, 20}, {"disk free", "20G", kAmber}},
             {S::Disk, {0, 0, 0, 5}, {"disk free", "5G", kRed}},
         }) {
        // Replaces the whole sample, so nothing carries over from the row before.
        live.stats = s.sample;
        EXPECT_EQ(look(obs_stats_face(s.metric, live)), s.expected);
    }
    // The bitrate is kept in kilobits per second outside the sample and shown in megabits: 6000
    // gives "6.0". Its amber comes from the stream's warning, not from the number.
    live.bitrate = 6000;
    live.stream_state.warning = true;
    EXPECT_EQ(look(obs_stats_face(S::Bitrate, live)), (Look{"Mb/s", "6.0", kAmber}));
}

TEST(ObsFaces, DemandMarksForPreviewsMetersAndStatistics) {
    ObsWorld world;
    connect(*world.local());
    // The clock stands still in this test, so every mark must carry exactly this deadline, three
    // seconds ahead.
    const auto until = world.clock->monotonic_now() + std::chrono::seconds(3);
    // A scene key with its preview turned off must not ask for pictures.
    mark_obs_wanted(*world.shared, obs_key(R"({"type":"obs","action":{"do":"scene","scene":{"name":"Intro"},"preview":false}})"));
    EXPECT_TRUE(world.local()->live.lock()->previews_wanted.empty());
    mark_obs_wanted(*world.shared, obs_key(R"({"type":"obs","action":{"do":"scene","scene":{"name":"Intro"}}})"));
    world.local()->live.lock()->inputs[0].state = 1;  // a muted input still wants its meter
    mark_obs_wanted(*world.shared, obs_key(R"({"type":"obs","action":{"do":"mute","input":{"name":"Mic"}}})"));
    mark_obs_wanted(*world.shared, obs_key(R"({"type":"obs","action":{"do":"stats","metric":"fps"}})"));
    // A key may name a connection that doesn't exist; marking it has to be harmless.
    mark_obs_wanted(*world.shared, obs_key(R"({"type":"obs","on":"attic","action":{"do":"stats","metric":"fps"}})"));
    // Locked only after the last mark, because marking writes to this same state.
    auto live = world.local()->live.lock();
    // The whole map is compared, so an extra scene would fail too. The key named the scene, yet
    // the entry is under its uuid.
    EXPECT_EQ(live->previews_wanted, (std::map<std::string, Instant>{{std::string(kTwo), until}}));
    EXPECT_EQ(live->meters_wanted_until, until);
    EXPECT_EQ(live->stats_wanted_until, until);
}

TEST(ObsSnapshot, TheEditorsViewOfAConnection) {
    ObsWorld world;
    // An unknown name still gets an answer of the full shape with empty lists, and the known
    // hosts. The text is compared exactly, so the order of its members counts as well.
    EXPECT_EQ(obs_status_snapshot(*world.shared, "attic"),
              R"({"status":"There's no OBS called attic","connected":false,"scenes":[],"inputs":[],"items":{},)"
              R"("hosts":[{"name":"studio","host":"10.0.0.2","port":4455}],"media":[],"filters":{},"hotkeys":[]})");
    // Asking about another connection must not keep the local one wanted.
    EXPECT_FALSE(*world.local()->editor_interest_until.lock());

    // An empty name means the local connection.
    EXPECT_EQ(obs_status_snapshot(*world.shared, ""),
              R"({"status":"Looking for OBS…","connected":false,"scenes":[],"inputs":[],"items":{},)"
              R"("hosts":[{"name":"studio","host":"10.0.0.2","port":4455}],"media":[],"filters":{},"hotkeys":[]})");
    // The request itself records the interest, lasting 60 seconds from the last time the editor
    // asked.
    EXPECT_EQ(*world.local()->editor_interest_until.lock(), world.clock->monotonic_now() + std::chrono::seconds(60));

    // The last session ended unwanted, but asking wants it again: it is looked for, not
    // waiting for a key.
    world.local()->live.lock()->status_text = "Connects when a key uses this OBS";
    EXPECT_TRUE(
        obs_status_snapshot(*world.shared, "").starts_with(R"({"status":"Looking for OBS…","connected":false,)"));

    connect(*world.local());
    {
        // This scope releases the lock before the snapshot is asked for.
        auto live = world.local()->live.lock();
        live->status_text = "Connected to OBS 30.2.3";
        // Hotkeys belong to the catalog text, so it has to be renewed after this change. The
        // status text doesn't depend on that.
        live->hotkeys = {"OBSBasic.Screenshot"};
        renew_obs_catalog_text(*live);
    }
    // Items carry id and name, and filters just their names: the enabled and muted states don't
    // reach the editor.
    EXPECT_EQ(obs_status_snapshot(*world.shared, ""),
              R"({"status":"Connected to OBS 30.2.3","connected":true,)"
              R"("scenes":[{"name":"Live","uuid":"11111111-1111-4111-8111-111111111111"},{"name":"Intro","uuid":"22222222-2222-4222-8222-222222222222"}],)"
              R"("inputs":[{"name":"Mic","uuid":"22222222-2222-4222-8222-222222222222"}],)"
              R"("items":{"11111111-1111-4111-8111-111111111111":[{"id":1,"name":"Camera"}]},)"
              R"("hosts":[{"name":"studio","host":"10.0.0.2","port":4455}],"media":[],"filters":{"Mic":["Noise"]},)"
              R"("hotkeys":["OBSBasic.Screenshot"]})");
}

TEST(ObsSnapshot, AHugeCatalogIsWrittenOncePerVersion) {
    ObsWorld world;
    {
        auto live = world.local()->live.lock();
        live->connected = true;
        // An entry takes roughly 70 bytes of text, so 40,000 of them come to more than the two
        // million checked below.
        for (int i = 0; i < 20'000; ++i) {
            live->scenes.push_back({fmt::format("Scene {}", i), uuid_of(kOne)});
            live->inputs.push_back({fmt::format("Input {}", i), uuid_of(kTwo), 0});
        }
        renew_obs_catalog_text(*live);
    }
    const auto first = obs_status_snapshot(*world.shared, "");
    // Makes sure the text is big enough for its own size to outweigh any small allocations in the
    // comparison below.
    ASSERT_GT(first.size(), 2'000'000u);
    std::string again;
    std::uint64_t allocated = 0;
    {
        // The meter covers one snapshot call and is read before the strings are compared, so
        // nothing else is counted.
        corvanel::testing::AllocationMeter meter;
        again = obs_status_snapshot(*world.shared, "");
        allocated = meter.total();
    }
    EXPECT_EQ(again, first);
    // An unchanged catalog costs the answer's own text and little more.
    if (corvanel::testing::AllocationMeter::available()) {
        // Half the text's size is left as room. Writing the catalog again into a second buffer of
        // that size would double the total and fail.
        EXPECT_LT(allocated, first.size() + first.size() / 2);
    }

    // The status is read anew every time; a new catalog is written anew.
    {
        auto live = world.local()->live.lock();
        live->status_text = "Connected to OBS 31.0.0";
        // Leaves just Scene 0, so a stale catalog text would show up at once in the short answer
        // expected below.
        live->scenes.resize(1);
        live->inputs.clear();
        renew_obs_catalog_text(*live);
    }
    EXPECT_EQ(obs_status_snapshot(*world.shared, ""),
              R"({"status":"Connected to OBS 31.0.0","connected":true,)"
              R"("scenes":[{"name":"Scene 0","uuid":"11111111-1111-4111-8111-111111111111"}],"inputs":[],"items":{},)"
              R"("hosts":[{"name":"studio","host":"10.0.0.2","port":4455}],"media":[],"filters":{},"hotkeys":[]})");
}

}  // namespace
}  // namespace corvanel::obs
