/*
 * Tests how foreign key objects, plugin ids, hotkeys, paths, key positions and profile names are
 * turned into this program's own values. Most tests walk a table of inputs and expected results.
 * Actions are compared as compact JSON text, and map_stream_dock_action also gives a summary
 * label, a ready flag and an optional note. The later tests call the smaller converters directly,
 * to reach edge cases that the big table doesn't show.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "import/foreign_json.h"
#include "import/key_mapping.h"
#include "import/plugin_actions.h"
#include "import_test_support.h"
#include "keynames/key_names.h"

namespace corvanel::import {
namespace {

using testing::action_text;
using testing::parse_json;

// One row of the table below: a foreign key and the whole result expected for it.
struct ActionCase {
    std::string key;  // the foreign key object
    // JSON of the expected action, parsed and written out again before it is compared.
    std::string action;
    // The wording tells more than the kind of action: a hotkey without keys has a different label
    // from one that has them.
    std::string label;
    // This isn't the same as having a supported action: the CPU temperature row gives a stat
    // action and still isn't ready.
    bool ready;
    // Rows that expect no note leave this out.
    std::string note = "";
};

// Every row of the action id table, with the settings each one reads.
TEST(ForeignActionMapping, MapsEveryListedActionId) {
    const std::vector<ActionCase> cases = {
        {R"({"UUID":"com.elgato.streamdeck.page.goto","Settings":{"a":"x","n":3}})",
         R"({"type":"page","to":"Page 3"})", "Pages", true,
         "a Go to page key, set to page 3: check it goes where it should"},
        {R"({"UUID":"com.elgato.streamdeck.page.goto","Settings":{"only":0}})",
         R"({"type":"page","to":"Page 1"})", "Pages", true,
         "a Go to page key, set to page 1: check it goes where it should"},
        {R"({"UUID":"com.elgato.streamdeck.page.next"})", R"({"type":"page","to":"next"})", "Pages", true},
        {R"({"UUID":"com.hotspot.streamdock.page.next"})", R"({"type":"page","to":"next"})", "Pages", true},
        {R"({"UUID":"com.elgato.streamdeck.page.previous"})", R"({"type":"page","to":"previous"})", "Pages",
         true},
        {R"({"UUID":"com.hotspot.streamdock.page.previous"})", R"({"type":"page","to":"previous"})", "Pages",
         true},
        {R"({"UUID":"com.elgato.streamdeck.page.indicator"})", R"({"type":"pageIndicator"})", "Pages", true},
        {R"({"UUID":"com.hotspot.streamdock.page.indicator"})", R"({"type":"pageIndicator"})", "Pages", true},
        {R"({"UUID":"com.elgato.streamdeck.profile.openchild","Settings":{"ProfileUUID":"abc"}})",
         R"({"type":"page","to":"abc"})", "Folders", true},
        {R"({"UUID":"com.elgato.streamdeck.profile.backtoparent"})", R"({"type":"page","to":"back"})",
         "Folders", true},
        {R"({"UUID":"com.elgato.streamdeck.profile.switchprofile","Settings":{"ProfileUUID":"P1"}})",
         R"({"type":"profile","name":"P1"})", "Switch profile", true},
        {R"({"UUID":"com.elgato.streamdeck.system.text","Settings":{"pastedText":"hi","isSendingEnter":true}})",
         R"({"type":"text","text":"hi\n"})", "Type text", true},
        {R"({"UUID":"com.elgato.streamdeck.system.text","Settings":{"pastedText":"","isSendingEnter":true}})",
         R"({"type":"text","text":"\n"})", "Type text", true},
        {R"({"UUID":"com.elgato.streamdeck.system.text","Settings":{"isSendingEnter":1}})",
         R"({"type":"unsupported","from":"com.elgato.streamdeck.system.text"})", "Type text, with no text",
         false},
        {R"({"UUID":"com.hotspot.streamdock.system.hotkey","Settings":{"Hotkeys":[{"KeyCtrl":true,"VKeyCode":67}]}})",
         R"({"type":"hotkey","chords":[["Ctrl","C"]]})", "Hotkey", true},
        {R"({"UUID":"com.elgato.streamdeck.system.hotkey","Settings":{"Hotkeys":[{"VKeyCode":112}]}})",
         R"({"type":"hotkey","chords":[["F1"]]})", "Hotkey", true},
        {R"({"UUID":"com.elgato.streamdeck.system.hotkeyswitch","Settings":{"Hotkeys":[{"VKeyCode":0}]}})",
         R"({"type":"unsupported","from":"com.elgato.streamdeck.system.hotkeyswitch"})",
         "Hotkey, with no keys set", false},
        {R"({"UUID":"com.hotspot.streamdock.system.website","Settings":{"path":"  www.example.com "}})",
         R"({"type":"website","url":"https://www.example.com"})", "Website", true},
        {R"({"UUID":"com.elgato.streamdeck.system.website","Settings":{"path":"example.com"}})",
         R"({"type":"website","url":"example.com"})", "Website", true,
         "\"example.com\" isn't a web address, so this key won't open it; fix it in the profile file"},
        {R"({"UUID":"com.elgato.streamdeck.system.website","Settings":{"path":"https://a b"}})",
         R"({"type":"website","url":"https://a b"})", "Website", true,
         "\"https://a b\" isn't a web address, so this key won't open it; fix it in the profile file"},
        {R"({"UUID":"com.elgato.streamdeck.system.open","Settings":{"path":"\"C:/Users/me/a.txt\""}})",
         R"({"type":"open","path":"C:\\Users\\me\\a.txt"})", "Open file or folder", true},
        {R"({"UUID":"com.hotspot.streamdock.system.open","Settings":{"path":""}})",
         R"({"type":"unsupported","from":"com.hotspot.streamdock.system.open"})",
         "Open file, with no file chosen", false},
        {R"({"UUID":"com.hotspot.streamdock.system.open","Settings":{"path":"\\\\server\\share"}})",
         R"({"type":"unsupported","from":"com.hotspot.streamdock.system.open"})",
         "Opens something not on this PC", false,
         "\"\\\\server\\share\" is a link or isn't on this PC, so this key won't open it; pick what it opens "
         "in the "
         "editor"},
        {R"({"UUID":"com.hotspot.streamdock.system.openApps","Settings":{"appId":1,"applications":[{"path":"x"},{"path":"D:/Apps/tool.exe"}]}})",
         R"({"type":"app","path":"D:\\Apps\\tool.exe","args":""})", "Open app", true},
        {R"({"UUID":"com.hotspot.streamdock.system.openApps","Settings":{"appId":0,"applications":[{"path":"Microsoft.App!Main"}]}})",
         R"({"type":"app","path":"shell:AppsFolder\\Microsoft.App!Main","args":""})", "Open app", true},
        {R"({"UUID":"com.hotspot.streamdock.system.openApps","Settings":{"appId":2,"applications":[{"path":"x"}]}})",
         R"({"type":"unsupported","from":"com.hotspot.streamdock.system.openApps"})",
         "Open app, with no app chosen", false},
        {R"({"UUID":"com.elgato.streamdeck.system.delay","Settings":{"delay":250}})",
         R"({"type":"wait","ms":250})", "Wait", true},
        {R"({"UUID":"com.elgato.streamdeck.multiactions.delay"})", R"({"type":"wait","ms":500})", "Wait",
         true},
        {R"({"UUID":"com.elgato.streamdeck.soundboard.playaudio","Settings":{"n":1,"FilePath":"C:\\s\\a.mp3","volume":40}})",
         R"({"type":"sound","file":"C:\\s\\a.mp3","mode":"playStop","volume":40,"duck":0})", "Play sound",
         true},
        {R"({"UUID":"com.elgato.streamdeck.soundboard.playaudio","Settings":{"path":"a.mp3","volume":400}})",
         R"({"type":"unsupported","from":"com.elgato.streamdeck.soundboard.playaudio"})",
         "Opens something not on this PC", false,
         "\"a.mp3\" is a link or isn't on this PC, so this key won't open it; pick what it opens in the "
         "editor"},
        {R"({"UUID":"com.elgato.streamdeck.soundboard.playaudio","Settings":{}})",
         R"({"type":"unsupported","from":"com.elgato.streamdeck.soundboard.playaudio"})",
         "Play sound, with no sound chosen", false},
        {R"({"UUID":"com.elgato.streamdeck.soundboard.stopaudio"})", R"({"type":"stopSounds"})",
         "Stop all sounds", true},
        {R"({"UUID":"com.hotspot.streamdock.device.brightness"})", R"({"type":"brightness"})",
         "Deck brightness", true},
        {R"({"UUID":"com.mirabox.streamdock.spotify.playpause"})", R"({"type":"media","key":"playPause"})",
         "Spotify (now media keys)", true},
        {R"({"UUID":"com.mirabox.streamdock.spotify.next"})", R"({"type":"media","key":"next"})",
         "Spotify (now media keys)", true},
        {R"({"UUID":"com.mirabox.streamdock.spotify.previous"})", R"({"type":"media","key":"previous"})",
         "Spotify (now media keys)", true},
        {R"({"UUID":"com.elgato.streamdeck.system.multimedia"})",
         R"({"type":"unsupported","from":"com.elgato.streamdeck.system.multimedia"})",
         "Media key (which one isn't known yet)", false},
        {R"({"UUID":"com.hotspot.streamdock.system.multimedia"})",
         R"({"type":"unsupported","from":"com.hotspot.streamdock.system.multimedia"})",
         "Media key (which one isn't known yet)", false},
        {R"({"UUID":"x.switchAudio.y","Settings":{"select":"id2","devices":[{"deviceId":"id1","deviceName":"A"},{"deviceId":"id2","deviceName":"B"}]}})",
         R"({"type":"audioOutput","devices":[{"id":"id2","name":"B"}]})", "Switch audio output", true},
        {R"({"UUID":"x.switchAudio","Settings":{"select":""}})", R"({"type":"audioOutput","devices":[]})",
         "Switch audio output", true},
        {R"({"UUID":"com.mirabox.streamdock.time.local","Settings":{"title":"Here"}})",
         R"({"type":"clock","label":"Here","twelveHour":false})", "Clock", true},
        // Plugin ids go through the plugin mapping.
        {R"({"UUID":"com.hotspot.stream.memory"})", R"({"type":"stat","metric":"memory"})",
         "CPU, GPU, memory and network stats", true},
        {R"({"UUID":"com.hotspot.stream.cpu.temperature"})", R"({"type":"stat","metric":"cpuTemp"})",
         "CPU temperature (no driver-free reading; shows —)", false},
        {R"({"UUID":"com.elgato.obsstudio.scene","Settings":{"x":1,"sceneName":"Intro","otherScene":"B"}})",
         R"({"type":"obs","do":"scene","scene":{"name":"Intro","uuid":""},"preview":true})", "OBS", true},
        {R"({"UUID":"com.elgato.obsstudio.Scene"})",
         R"({"type":"unsupported","from":"com.elgato.obsstudio.Scene"})", "OBS", false},
        {R"({"UUID":"com.example.obs.thing"})", R"({"type":"unsupported","from":"com.example.obs.thing"})",
         "OBS", false},
        {R"({"UUID":"com.example.other"})", R"({"type":"unsupported","from":"com.example.other"})",
         "Other Stream Dock plugins", false},
        {R"({"UUID":7})", R"({"type":"unsupported","from":""})", "Other Stream Dock plugins", false},
        {R"([1,2])", R"({"type":"unsupported","from":""})", "Other Stream Dock plugins", false},
    };
    for (const auto& c : cases) {
        // Adds the foreign key to failure messages, as the checks below don't say which row they
        // belong to.
        SCOPED_TRACE(c.key);
        // The last two rows pass an id that isn't text and a key that isn't an object. Both must
        // come back as unsupported with an empty id instead of failing.
        const MappedAction mapped = map_stream_dock_action(parse_json(c.key));
        // Both sides are written by action_text, so spacing and member order in a row don't
        // matter.
        EXPECT_EQ(action_text(mapped.action),
                  action_text(*profiles::action_from_value(parse_json(c.action))));
        // One id can lead to several labels: system.open gives one for a usable path, one for an
        // empty path and one for a network share.
        EXPECT_EQ(mapped.label, c.label);
        // Ready can go with a warning: the example.com website is ready, though its note says that
        // the key won't open it.
        EXPECT_EQ(mapped.ready, c.ready);
        // A missing note and an empty one compare as equal here.
        EXPECT_EQ(mapped.note.value_or(""), c.note);
    }
}

TEST(ForeignActionMapping, MultiActionsKeepTheirReadyStepsAndSayWhatWasLeftOut) {
    // Steps nested one level down, as a routine without an id of its own holds them.
    const auto mixed =
        map_stream_dock_action(parse_json(R"({"UUID":"com.elgato.streamdeck.multiactions.routine",
        "Actions":[{"Actions":[{"UUID":"com.elgato.streamdeck.system.hotkey","Settings":{"Hotkeys":[{"VKeyCode":65}]}},
                               {"UUID":"com.example.plugin"},
                               {"UUID":"com.elgato.streamdeck.page.goto","Settings":{"p":2}}]}]})"));
    // One step that can be used is enough to make the whole action ready; here two of three can.
    EXPECT_TRUE(mixed.ready);
    EXPECT_EQ(mixed.label, "Multi-action");
    // The steps keep their order, and the inner list leaves no trace: its steps sit directly in
    // the one multi action.
    EXPECT_EQ(
        action_text(mixed.action),
        R"({"type":"multi","steps":[{"type":"hotkey","chords":[["A"]]},{"type":"page","to":"Page 2"}]})");
    // The count of left-out steps comes first, then the note of the step that was kept, joined by
    // a semicolon.
    EXPECT_EQ(mixed.note.value_or(""),
              "1 of its multi-action steps aren't supported yet, so they were left out; a Go to page key, "
              "set to page "
              "2: check it goes where it should");

    // These steps sit directly in the outer list, so both shapes are read. The id ending in
    // routine2 counts as a multi-action as well.
    const auto none = map_stream_dock_action(parse_json(
        R"({"UUID":"com.elgato.streamdeck.multiactions.routine2","Actions":[{"UUID":"a.b"},{"UUID":"c.d"}]})"));
    EXPECT_FALSE(none.ready);
    EXPECT_EQ(none.label, "Multi-action, with no steps Corvanel runs");
    // The kept id is the outer one, not that of a step.
    EXPECT_EQ(action_text(none.action),
              R"({"type":"unsupported","from":"com.elgato.streamdeck.multiactions.routine2"})");
    // The note is given even though the action as a whole isn't ready.
    EXPECT_EQ(none.note.value_or(""),
              "2 of its multi-action steps aren't supported yet, so they were left out");
}

TEST(ForeignActionMapping, HotkeyElementsGiveChordsInModifierOrder) {
    const json::Value hotkeys = parse_json(R"([
        {"KeyCtrl":true,"KeyShift":false,"RKeyShift":true,"VKeyCode":65},
        {"VKeyCode":0},
        {"KeyCmd":true,"KeyOption":true},
        {"VKeyCode":65725},
        "not an object",
        {"VKeyCode":-5,"RKeyCtrl":true}])");
    // Six elements give four chords. The element with code 0 and no modifier is dropped, and so is
    // the text. Modifiers alone still make a chord, and a negative code counts as no key, which
    // leaves just Ctrl from the last element. 65725 is 65536 + 189, and what remains of it is 189,
    // the minus key.
    const auto chords = convert_hotkey_settings(&hotkeys);
    // The order of modifiers is fixed and doesn't follow the JSON: KeyCmd stands before KeyOption
    // there, yet Alt comes before Win. The right-hand Shift and Ctrl get the same names as the
    // left-hand ones.
    const std::vector<std::vector<std::string>> expected = {
        {"Ctrl", "Shift", "A"}, {"Alt", "Win"}, {"-"}, {"Ctrl"}};
    EXPECT_EQ(chords, expected);
    // A null pointer, for settings without hotkeys, gives an empty list.
    EXPECT_TRUE(convert_hotkey_settings(nullptr).empty());
}

TEST(ForeignActionMapping, KeyNamesOfVirtualKeyCodes) {
    // The function keys run without a gap, so F24 is 112 + 23 = 135. A code without a name of its
    // own is written in hex with at least two digits: 7 becomes 0x07 and 256 becomes 0x100.
    const std::vector<std::pair<keynames::KeyCode, std::string>> cases = {
        {48, "0"},   {90, "Z"},    {112, "F1"},         {135, "F24"},   {8, "Backspace"},
        {27, "Esc"}, {93, "Menu"}, {145, "ScrollLock"}, {186, ";"},     {192, "`"},
        {220, "\\"}, {222, "'"},   {7, "0x07"},         {256, "0x100"}, {0xFFFF, "0xFFFF"}};
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(keynames::vk_key_name(code), name);
        // The name must lead back to the same code, hex forms included. No row has code 0, so the
        // 0 that stands for an unread name can't pass by chance.
        EXPECT_EQ(keynames::next_key_code(name).value_or(0), code) << name;
    }
}

TEST(ForeignActionMapping, PluginIdsThatTheProfileLoaderMaps) {
    // The ids come without settings, so the rows also fix the defaults: empty names, toggle as the
    // mode, and hold switched on for record and stream. Some ids share a result, such as
    // virtualcam and virtualcamera.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"any.switchAudio", R"({"type":"audioOutput","devices":[]})"},
        {"com.mirabox.streamdock.time.x", R"({"type":"clock","label":"","twelveHour":false})"},
        {"com.hotspot.streamdock.obsstudio.source",
         R"({"type":"obs","do":"source","scene":{"name":"","uuid":""},"item":0,"name":"","mode":"toggle"})"},
        {"com.elgato.obsstudio.record", R"({"type":"obs","do":"record","mode":"toggle","hold":true})"},
        {"com.elgato.obsstudio.stream", R"({"type":"obs","do":"stream","mode":"toggle","hold":true})"},
        {"com.elgato.obsstudio.mixeraudio",
         R"({"type":"obs","do":"mute","input":{"name":"","uuid":""},"mode":"toggle"})"},
        {"com.elgato.obsstudio.studiomode", R"({"type":"obs","do":"studioMode"})"},
        {"com.elgato.obsstudio.transition", R"({"type":"obs","do":"transition"})"},
        {"com.elgato.obsstudio.virtualcam", R"({"type":"obs","do":"virtualCam","mode":"toggle"})"},
        {"com.elgato.obsstudio.virtualcamera", R"({"type":"obs","do":"virtualCam","mode":"toggle"})"},
        {"com.elgato.obsstudio.savereplay", R"({"type":"obs","do":"saveReplay"})"},
        {"com.elgato.obsstudio.replaybuffer", R"({"type":"obs","do":"replayBuffer","mode":"toggle"})"},
        {"com.hotspot.stream.cpu", R"({"type":"stat","metric":"cpu"})"},
        {"com.hotspot.stream.Cpu_Package_Power", R"({"type":"stat","metric":"cpuPower"})"},
        {"com.hotspot.stream.Gpu_Core_Utility", R"({"type":"stat","metric":"gpu"})"},
        {"com.hotspot.stream.Gpu_Temperature", R"({"type":"stat","metric":"gpuTemp"})"},
        {"com.hotspot.stream.Gpu_Core_Clock", R"({"type":"stat","metric":"gpuClock"})"},
        {"com.hotspot.stream.Gpu_Memory_Clock", R"({"type":"stat","metric":"gpuMemClock"})"},
        {"com.hotspot.stream.Gpu_Memory_Utility", R"({"type":"stat","metric":"vram"})"},
        {"com.hotspot.stream.NetWork", R"({"type":"stat","metric":"network"})"},
    };
    for (const auto& [id, expected] : cases) {
        const auto action = map_plugin_action(id);
        // This has to be an ASSERT because the action is used on the next line; a failure
        // therefore ends the test and skips the remaining rows.
        ASSERT_TRUE(action.has_value()) << id;
        EXPECT_EQ(action_text(*action), action_text(*profiles::action_from_value(parse_json(expected))))
            << id;
    }
    // Near misses must not match: a different case (network for NetWork), nothing after the last
    // dot, one letter too many, a space at the end, and an extra letter in front.
    for (std::string_view id :
         {"", "com.hotspot.stream.network", "com.elgato.obsstudio.", "com.elgato.obsstudio.scenes",
          "com.hotspot.stream.cpu ", "xcom.hotspot.stream.cpu"}) {
        EXPECT_FALSE(map_plugin_action(id).has_value()) << id;
    }
}

TEST(ForeignActionMapping, LocalPathsAndKeyPositions) {
    // The first row has spaces outside its quotes; both go, and the slashes turn into backslashes.
    // Paths starting with shell: pass unchanged in either case. Refused are a drive without a
    // path, a doubled backslash inside the path, network and Unix paths, web addresses, quotes
    // with nothing between them, and a drive that isn't a letter.
    const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
        {R"( "C:/a/b.txt" )", R"(C:\a\b.txt)"},
        {"shell:AppsFolder\\X", "shell:AppsFolder\\X"},
        {"SHELL:x", "SHELL:x"},
        {"C:", std::nullopt},
        {"C:\\a\\\\b", std::nullopt},
        {"//server/share", std::nullopt},
        {"/home/me/a", std::nullopt},
        {"https://example.com", std::nullopt},
        {"\"\"", std::nullopt},
        {"1:\\a", std::nullopt}};
    for (const auto& [text, expected] : paths) EXPECT_EQ(clean_local_path(text), expected) << text;

    // The text is column, then row, both counted from 0, and the result is row * 5 + column: "2,1"
    // gives 1 * 5 + 2 = 7. The last valid place, "4,2", gives 2 * 5 + 4 = 14. A plus sign is
    // allowed, a minus sign isn't. The number of twenty nines doesn't fit into 64 bits and must be
    // refused, not wrapped into a valid position.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> positions = {
        {"2,1", 7},
        {" 2 , 1 ", 7},
        {"+2,+1", 7},
        // Unicode white space around the numbers: a no-break space, an em space, a line separator.
        {"3,\u00A01", 8},
        {"\u20032\u2003,1\u2028", 7},
        {"2,1\u200B", std::nullopt},  // a zero-width space isn't white space
        {"4,2", 14},
        {"5,0", std::nullopt},
        {"4,3", std::nullopt},
        {"2,1,0", std::nullopt},
        {"2", std::nullopt},
        {"-1,0", std::nullopt},
        {",1", std::nullopt},
        {"1x,1", std::nullopt},
        {"99999999999999999999,0", std::nullopt}};
    // The grid has 3 rows and 5 columns, in that order, the reverse of the order in the text.
    // Swapped, "4,2" would be out of range.
    for (const auto& [text, expected] : positions)
        EXPECT_EQ(parse_key_position(text, 3, 5), expected) << text;
}

// The names pass reads a profile manifest's name without keeping the rest: the outermost
// object's first "Name" member, when it is text, and the same verdict as a whole read.
TEST(ForeignJson, TheNameAloneIsReadAsTheWholeReadReadsIt) {
    // The first row starts with a UTF-8 byte order mark, which must be skipped. With a number as
    // the first "Name", the second one isn't used in its place, so that row has no name. The last
    // two rows are valid JSON whose outermost value isn't an object: they can be read but have no
    // name.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"\xEF\xBB\xBF{\"Name\":\"Work\",\"Pages\":{\"Name\":\"inner\"}}", "Work"},
        {R"({"Name":"A","Name":"B"})", "A"},
        {R"({"Name":1,"Name":"B"})", std::nullopt},
        {R"({"x":{"Name":"inner"}})", std::nullopt},
        {R"([{"Name":"inner"}])", std::nullopt},
        {R"("Name")", std::nullopt},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        const auto read = foreign_json_name(text);
        // There are two layers: the outer result says whether the text could be read, the optional
        // inside it whether there was a name. A missing name is therefore no error.
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, name);
        const auto whole = parse_foreign_json(text);
        ASSERT_TRUE(whole);
        const auto whole_name = text_member(&*whole, "Name");
        // The same text is read in full as a cross-check, so the two readers can't drift apart on
        // duplicates, nested names or names that aren't text.
        EXPECT_EQ(name, whole_name ? std::optional<std::string>(*whole_name) : std::nullopt);
    }
    // The name is complete before the text breaks off, yet the result must be the fault: the
    // reader has to go on to the end and can't stop at the name.
    EXPECT_EQ(foreign_json_name(R"({"Name":"A",)").error(), ForeignJsonFault::Unreadable);
}

}  // namespace
}  // namespace corvanel::import
