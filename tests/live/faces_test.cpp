// Live key faces and the demand stamps each kind sets: page numbers, clocks, counters, clip
// slots and sound keys, OBS keys, and script entries shared per command line.
#include "live/faces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../actions/world.h"
#include "live/key_faces.h"
#include "live/live_state.h"
#include "obs/connection.h"

namespace corvanel::live {
namespace {

using namespace std::chrono_literals;
using testing::action;
using testing::utc;
using testing::World;

// A face as one line of text, naming only the members that are set.
std::string describe(const render::KeyFace& face) {
    // Parts are added in the order of the checks below, so expected strings have to list them in
    // that order too.
    std::string out;
    auto add = [&](std::string_view name, const std::string& text) {
        // Only the first part goes without a separator, as in "value=3/5" against "value=0 |
        // title=laps".
        out += fmt::format("{}{}={}", out.empty() ? "" : " | ", name, text);
    };
    // Two upper-case digits per channel: 0x3D, 0xD6, 0x8C becomes "#3DD68C".
    auto colour = [](const render::Rgb& c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); };
    // Tests whether the member is set, not whether it holds text. A title that is set but empty
    // still prints "title=", which tells it apart from a face with no title.
    if (face.value) add("value", *face.value);
    if (face.face_title) add("title", *face.face_title);
    // Only the number of points is printed, and a picture just as "yes", so a test on this text
    // says nothing about their contents.
    if (!face.graph.empty()) add("graph", fmt::format("{}", face.graph.size()));
    if (face.face_svg) add("svg", *face.face_svg);
    if (face.ring_progress) add("progress", fmt::format("{}", *face.ring_progress));
    if (face.face_picture) add("picture", "yes");
    if (face.face_glyph) add("glyph", *face.face_glyph);
    if (face.stripe) add("stripe", colour(*face.stripe));
    if (face.face_background) add("background", colour(*face.face_background));
    if (face.border) add("border", colour(*face.border));
    if (face.ring_colour) add("ring", colour(*face.ring_colour));
    if (face.meter) add("meter", fmt::format("{}", *face.meter));
    if (face.dimmed) add("dimmed", "yes");
    return out;
}

struct LiveFaces : ::testing::Test {
    World world;
    // Demand stamps live in this state, so it's installed before a test builds its first face.
    LiveFaces() { install_live_state(*world.shared); }
    LiveState& state() { return *world.shared->action().live; }
    // `page` counts from zero, while the face counts from one. The action is a local because the
    // face call takes its address.
    std::string face_of(std::string_view json, std::size_t page = 0, std::size_t pages = 1) {
        const profiles::Action a = action(json);
        return describe(live_key_face(*world.shared, &a, page, pages));
    }
};

TEST_F(LiveFaces, TheKindsBuiltSoFar) {
    world.shared->action().counters.lock()->emplace("takes", -3);
    // The first non-blank line is used, trimmed of its spaces and the carriage return. Its 14
    // characters are the most a title shows whole.
    world.shared->action().clips.lock()->emplace("full", "\n  \r\n  Fourteen chars  \r\nnext");
    // 15 characters, though 16 bytes, since the ü takes two. The title keeps the first 14,
    // including the space at the end, and adds "…".
    world.shared->action().clips.lock()->emplace("long", "Fifteen chars ü");
    // A slot that holds only white space gives an empty title, while a slot that doesn't exist
    // gives "Hold to keep".
    world.shared->action().clips.lock()->emplace("blank", " \n\t\n");
    // The clock rows rely on the time a new World starts with. In the sound rows only the last
    // extension is dropped, so "air.horn.ogg" shows "air.horn". A leading dot doesn't start an
    // extension, so ".ding" stays whole, and a path without a file name sets no title.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {R"({"type": "pageIndicator"})", "value=3/5"},
        {R"({"type": "clock"})", "value=09:41 | title=Sat 12"},
        {R"({"type": "clock", "label": "Berlin", "twelveHour": true})", "value=9:41 | title=Berlin"},
        {R"({"type": "counter", "name": "takes"})", "value=-3 | title=takes"},
        {R"({"type": "counter", "name": "laps"})", "value=0 | title=laps"},
        {R"({"type": "clip", "slot": "full"})", "title=Fourteen chars"},
        {R"({"type": "clip", "slot": "long"})", "title=Fifteen chars …"},
        {R"({"type": "clip", "slot": "blank"})", "title="},
        {R"({"type": "clip", "slot": "nothing"})", "title=Hold to keep"},
        {R"({"type": "sound", "file": "/home/me/sounds/air.horn.ogg"})", "title=air.horn | ring=#3DD68C"},
        {R"({"type": "sound", "file": "/home/me/.ding"})", "title=.ding | ring=#3DD68C"},
        {R"({"type": "sound", "file": "/"})", "ring=#3DD68C"},
        // Sampled kinds before the first sample, and kinds that show nothing live.
        {R"({"type": "stat", "metric": "cpu"})", "value=— | title=CPU"},
        {R"({"type": "nowPlaying"})", "title=Nothing playing | glyph=music | dimmed=yes"},
        {R"({"type": "hotkey", "chords": [["A"]]})", ""},
        {R"({"type": "page", "to": "next"})", ""},
        {R"({"type": "obs", "on": "attic", "do": "record"})", "title=No OBS called attic | dimmed=yes"},
    };
    // Every row is built as page index 2 of 5, which the page indicator shows as "3/5".
    for (const auto& [json, expected] : cases) EXPECT_EQ(face_of(json, 2, 5), expected) << json;
    // A key without an action gives an empty face, so callers may pass null.
    EXPECT_EQ(describe(LiveKeyFaces(world.shared).live_key_face(nullptr, 0, 1)), "");
}

TEST_F(LiveFaces, OBSKeysAskForWhatTheyShow) {
    // With the connections installed, the key finds its OBS and reports it as off. Without them, a
    // named one is reported as not found, as in the test above.
    obs::install_obs_connections(*world.shared);
    EXPECT_EQ(face_of(R"({"type": "obs", "do": "mute", "input": {"name": "Mic"}})"), "title=OBS off | dimmed=yes");
    // The empty name finds the connection used by keys that have no "on".
    const auto local = obs::find_obs_connection(*world.shared, "");
    // This stamp is a point on the monotonic clock, unlike the other demand stamps here, which are
    // whole Unix seconds.
    EXPECT_EQ(local->live.lock()->meters_wanted_until, world.clock->monotonic_now() + std::chrono::seconds(3));
}

TEST_F(LiveFaces, ClocksAroundNoonAndMidnight) {
    // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1. The twelve-hour form has no leading zero,
    // so 13:07 reads "1:07".
    const std::vector<std::tuple<int, int, std::string, std::string>> cases = {
        {0, 0, "00:00", "12:00"},
        {0, 5, "00:05", "12:05"},
        {12, 30, "12:30", "12:30"},
        {13, 7, "13:07", "1:07"},
    };
    for (const auto& [hour, minute, plain, twelve] : cases) {
        world.clock->set_wall(utc(2026, 12, 13, hour, minute));
        EXPECT_EQ(face_of(R"({"type": "clock"})"), fmt::format("value={} | title=Sun 13", plain));
        EXPECT_EQ(face_of(R"({"type": "clock", "twelveHour": true})"),
                  fmt::format("value={} | title=Sun 13", twelve));
    }
    // Two hours on from 23:15 on Sunday the 13th is 01:15 on Monday the 14th, so the weekday and
    // the date must follow local time as well as the hour.
    world.clock->set_utc_offset(2h);  // local time, not UTC
    world.clock->set_wall(utc(2026, 12, 13, 23, 15));
    EXPECT_EQ(face_of(R"({"type": "clock"})"), "value=01:15 | title=Mon 14");
}

// Which stamps a face build moved, as short names.
std::vector<std::string> stamps_moved(LiveState& state, std::uint64_t until) {
    // A stamp counts only if it equals `until` exactly, so one left at an older time isn't listed.
    // Names come out in the order of these checks, and the expected lists have to match it.
    std::vector<std::string> moved;
    if (state.general_wanted_until == until) moved.push_back("general");
    if (state.now_playing_wanted_until == until) moved.push_back("nowPlaying");
    if (state.drives_wanted_until == until) moved.push_back("drives");
    if (state.mic_wanted_until == until) moved.push_back("mic");
    if (state.claude_wanted_until == until) moved.push_back("claude");
    // Keyed by program name. A volume key without an app is stored under the empty name and shows
    // up here as "volume " with nothing after it.
    for (const auto& [program, stamp] : *state.wanted_volumes.lock()) {
        if (stamp == until) moved.push_back("volume " + program);
    }
    for (const auto& [key, entry] : *state.scripts.lock()) {
        if (entry.wanted_until == until) {
            moved.push_back(
                fmt::format("script {} every {} timeout {}", entry.command, entry.every, entry.timeout));
        }
    }
    return moved;
}

TEST(DemandStamps, EachKindWantsItsSources) {
    using V = std::vector<std::string>;
    // Program names are lower-cased beyond ASCII, so "Ärger.EXE" is stored as "ärger.exe". An
    // interval of 0 is raised to 1. The status key of claude moves its own stamp but not the
    // general one, and the kinds with an empty list move none.
    const std::vector<std::pair<std::string_view, V>> cases = {
        {R"({"type": "clock"})", V{"general"}},
        {R"({"type": "stat", "metric": "cpu"})", V{"general"}},
        {R"({"type": "stat", "metric": "disk"})", V{"general", "drives"}},
        {R"({"type": "audioOutput"})", V{"general"}},
        {R"({"type": "audioInput"})", V{"general"}},
        {R"({"type": "nowPlaying"})", V{"general", "nowPlaying"}},
        {R"({"type": "micMute"})", V{"general", "mic"}},
        {R"({"type": "pushToTalk"})", V{"general", "mic"}},
        {R"({"type": "volume", "app": "Ärger.EXE"})", V{"general", "volume ärger.exe"}},
        {R"({"type": "volume"})", V{"general", "volume "}},
        {R"({"type": "script", "command": "weather", "args": ["x"], "every": 0, "timeout": 30})",
         V{"general", "script weather every 1 timeout 30"}},
        {R"({"type": "obs", "do": "studioMode"})", V{"general"}},
        {R"({"type": "claudeStatus"})", V{"claude"}},
        {R"({"type": "counter", "name": "c"})", V{}},
        {R"({"type": "clip", "slot": "1"})", V{}},
        {R"({"type": "voicemeeter", "target": "Strip[0]", "control": "mute"})", V{}},
        {R"({"type": "sound", "file": "a.wav"})", V{}},
        {R"({"type": "claudeUsage"})", V{}},
        {R"({"type": "pageIndicator"})", V{}},
        {R"({"type": "hotkey", "chords": [["A"]]})", V{}},
    };
    for (const auto& [json, expected] : cases) {
        // A new World for each row, so that stamps set by one kind can't show up under the next.
        World world;
        install_live_state(*world.shared);
        const profiles::Action a = action(json);
        // The face itself is ignored, as only the stamps it leaves behind matter here.
        live_key_face(*world.shared, &a, 0, 1);
        // Can be worked out after the build because the fake clock stands still until a test moves
        // it.
        const std::uint64_t until = unix_seconds(*world.clock) + 3;
        EXPECT_EQ(stamps_moved(*world.shared->action().live, until), expected) << json;
    }
}

TEST(DemandStamps, ShareOneScriptEntryPerCommandAndArgumentsAndKeepMovingForward) {
    World world;
    install_live_state(*world.shared);
    LiveState& state = *world.shared->action().live;
    const auto weather = action(R"({"type": "script", "command": "weather", "args": ["a", "b"]})");
    const auto same = action(R"({"type": "script", "command": "weather", "args": ["a", "b"], "every": 60})");
    const auto other = action(R"({"type": "script", "command": "weather", "args": ["a"]})");
    // A single argument that contains the separator byte 1. Joined without escaping, it would give
    // the same key as the two arguments "a" and "b".
    const auto joined = action(R"({"type": "script", "command": "weather", "args": ["a\u0001b"]})");
    // Here the command holds both the separator and the escape byte 2, and the escape byte comes
    // last, right before a real separator.
    const auto marked = action(R"({"type": "script", "command": "weather\u0001a\u0002", "args": ["b"]})");
    live_key_face(*world.shared, &weather, 0, 1);
    // Moves time on between the two builds that share an entry, so the stamp checked below can
    // only come from the second one.
    world.clock->advance(10s);
    live_key_face(*world.shared, &same, 0, 1);
    live_key_face(*world.shared, &other, 0, 1);
    live_key_face(*world.shared, &joined, 0, 1);
    live_key_face(*world.shared, &marked, 0, 1);
    const std::uint64_t now = unix_seconds(*world.clock);
    // The lock is held until the test ends, which keeps `entry` below valid. All the faces are
    // therefore built before it's taken.
    auto scripts = state.scripts.lock();
    // An argument holding the separator is a script of its own.
    EXPECT_EQ(scripts->size(), 4u);
    // Byte 2 goes before each byte 1 or 2 that belongs to the text, and a bare byte 1 separates
    // the parts. The literals are split because a hex escape takes in every hex digit after it:
    // "\x01a" would be one character, 0x1A.
    EXPECT_TRUE(
        scripts->contains("weather\x01"
                          "a\x02\x01"
                          "b"));
    // The text's own byte 2 is doubled, so it can't be taken for an escape of the separator that
    // follows it.
    EXPECT_TRUE(
        scripts->contains("weather\x02\x01"
                          "a\x02\x02\x01"
                          "b"));
    // Stops the test here if the key is missing, since `at` below would throw.
    ASSERT_TRUE(
        scripts->contains("weather\x01"
                          "a\x01"
                          "b"));
    const ScriptEntry& entry = scripts->at(
        "weather\x01"
        "a\x01"
        "b");
    EXPECT_EQ(entry.args, (std::vector<std::string>{"a", "b"}));
    // The first key names no interval. The shared entry ends up with the 60 given by the second.
    EXPECT_EQ(entry.every, 60u);
    EXPECT_EQ(entry.wanted_until, now + 3);
    EXPECT_EQ(state.general_wanted_until, now + 3);
}

TEST(DemandStamps, AClockBefore1970StampsThree) {
    World world;
    install_live_state(*world.shared);
    // The time is negative in Unix seconds. It counts as 0 instead of wrapping round to a huge
    // unsigned number, so each stamp becomes 0 + 3.
    world.clock->set_wall(utc(1969, 7, 20, 20, 17));
    for (const char* json : {R"({"type": "nowPlaying"})", R"({"type": "volume", "app": "mpv"})"}) {
        const auto a = action(json);
        live_key_face(*world.shared, &a, 0, 1);
    }
    LiveState& state = *world.shared->action().live;
    EXPECT_EQ(state.general_wanted_until, 3u);
    EXPECT_EQ(state.now_playing_wanted_until, 3u);
    EXPECT_EQ(state.wanted_volumes.lock()->at("mpv"), 3u);
    // A face built before the live state is installed still draws.
    World bare;
    // This World has its own clock, still at its starting time, so the 1969 date set above doesn't
    // show.
    const auto clock = action(R"({"type": "clock"})");
    EXPECT_EQ(describe(live_key_face(*bare.shared, &clock, 0, 1)), "value=09:41 | title=Sat 12");
}

TEST(TextHelpers, FirstLineAndWholeCharacters) {
    // The no-break space and the ideographic space count as white space too, so the first two
    // lines are blank and the third is trimmed at both ends.
    EXPECT_EQ(first_text_line("\n \u00a0\r\n\u3000 héllo wörld \r\nnext"), "héllo wörld");
    // Text with no visible character gives no line at all, not an empty one.
    EXPECT_EQ(first_text_line(" \n\t"), std::nullopt);
    EXPECT_EQ(first_text_line(""), std::nullopt);
    // Counts code points, not bytes: the five kept here take 1, 2, 1, 3 and 1 bytes. Cutting after
    // five bytes would split the "€".
    EXPECT_EQ(take_chars("añb€c😀d", 5), "añb€c");
    // The emoji takes four bytes but counts as one character, so the limit of 2 keeps the text
    // whole.
    EXPECT_EQ(take_chars("a😀", 2), "a😀");
    EXPECT_EQ(take_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace corvanel::live
