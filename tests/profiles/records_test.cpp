/*
 * Checks how actions are read from JSON, written back, copied and moved. Most tests are tables of
 * an input and its expected outcome, which is either the canonical compact text of the action or
 * the text of the error. The shared table check reads each input through both the file route and
 * the editor route, so the two readers are held to the same rules and wording. The remaining tests
 * build actions and keys in memory, write them with a JSON writer, or copy, move and alias them to
 * prove that nested parts are owned separately. No test leaves state behind for another, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "forms.h"
#include "json/reader.h"
#include "profiles/profile_json.h"

namespace corvanel::profiles {
namespace {

using testing::all_action_types;
using testing::from_editor;
using testing::from_file;

// One row of a table. Success and failure share the `expected` field, so a row that should fail
// simply holds the error message where another holds JSON.
struct Case {
    // The JSON text exactly as given to the reader. Its spacing, member order and choice of object
    // or array form are free, since the result is compared in canonical form.
    std::string input;
    std::string expected;  // canonical compact text, or the error text (positions aside)
};

// Reads each case as an action from a file and from the editor; both must agree, except
// that a repeated member never reaches the editor's readers (its parser keeps the last).
void check_actions(const std::vector<Case>& cases) {
    // The checks are EXPECTs, so a failing row doesn't stop the rows after it. The input is
    // printed with each failure because rows have no names.
    for (const auto& c : cases) {
        EXPECT_EQ(from_file<Action>(c.input), c.expected) << "file: " << c.input;
        // The choice rests on the expected text alone. For `{"type": "wait", "type": "wait", "ms":
        // 1}` the editor route would see a single tag and read a valid wait, so the error expected
        // of the file can't be asked of it.
        if (c.expected.starts_with("duplicate field")) continue;
        EXPECT_EQ(from_editor<Action>(c.input), c.expected) << "editor: " << c.input;
    }
}

// The tag may stand anywhere in an object, and members the chosen kind doesn't have are dropped
// without a look at their type: `"ms": [1]` is no error on a brightness action. In the array form
// the tag comes first and the lengths in messages leave it out, so `["kill", "x", true, 1]` is
// reported as length 3.
TEST(ActionFrame, TagRules) {
    // A numeric tag depends on where it stands. `{"type": 5}` is refused for an outer action, but
    // inside `steps` 5 reads as media and 8 as wait. There are 36 kinds, so 35 is the last index
    // and 36 is refused. Adding a kind changes that message, and inserting one before another
    // shifts the numbers that files may hold.
    check_actions({
        {R"({"url": "u", "type": "website"})", R"({"type":"website","url":"u"})"},
        {R"({"a": 1, "type": "website", "url": "u"})", R"({"type":"website","url":"u"})"},
        {R"({"type": "brightness", "to": "x", "ms": [1]})", R"({"type":"brightness"})"},
        {R"({"type": "wait", "type": "wait", "ms": 1})", "duplicate field `type`"},
        {R"({"ms": 1})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type": "Hotkey"})", "unknown variant `Hotkey`, expected " + all_action_types},
        {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier"},
        {R"(null)", "invalid type: null, expected internally tagged enum Action"},
        {R"(["text", "hello"])", R"({"type":"text","text":"hello"})"},
        {R"(["wait"])", "invalid length 0, expected struct variant Action::Wait with 1 element"},
        {R"(["brightness", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["kill", "x", true, 1])", "invalid length 3, expected 2 elements in sequence"},
        // Steps of a multi action may name their kind by number.
        {R"({"type": "multi", "steps": [{"type": 5, "key": "next"}, [8, 250]]})",
         R"({"type":"multi","steps":[{"type":"media","key":"next"},{"type":"wait","ms":250}]})"},
        {R"({"type": "multi", "steps": [{"type": 36}]})",
         "invalid value: integer `36`, expected variant index 0 <= i < 36"},
        {R"({"type": "multi", "steps": [{"type": true}]})",
         "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type": "multi", "steps": ["wait"]})",
         R"(invalid type: string "wait", expected internally tagged enum Action)"},
        {R"({"type": "multi", "steps": [{"ms": 1}]})", "missing field `type`"},
        {R"({"type": "multi", "steps": {}})", "invalid type: map, expected a sequence"},
    });
}

TEST(ActionFrame, ErrorPositionsInFiles) {
    // These rows bypass the shared check because positions are expected here, and that check
    // compares texts without them.
    const Case cases[] = {
        {"{\"ms\": 1}", "missing field `type` at line 1 column 9"},
        {"{\"type\": \"Wait\", \"ms\": 1}",
         "unknown variant `Wait`, expected " + all_action_types + " at line 1 column 15"},
        {"{\"type\": \"wait\",\n \"ms\": -1\n}",
         "invalid value: integer `-1`, expected u64 at line 3 column 1"},
        {"{\"type\": 5}", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
    };
    // The second argument asks for the position to be kept in the error text. Calls that leave it
    // out get the bare message.
    for (const auto& c : cases) EXPECT_EQ(from_file<Action>(c.input, true), c.expected) << c.input;
}

// Whether a default is written back is settled member by member: `focus` disappears when false,
// while `args`, `cwd`, `hidden` and `button` are written even when the input lacked them. Trailing
// members with defaults may be left off the array form, so `["click", 10, 20]` reads, but
// `["click", 10]` fails for want of `y`. The message still counts 3 elements, as it includes the
// optional button.
TEST(InputActions, MembersDefaultsAndErrors) {
    // Integer members refuse anything written as a float, even `10.0`. One past the i32 maximum is
    // reported as an integer out of range, but one past the u64 maximum, 18446744073709551616, no
    // longer fits any integer the parser holds, so it arrives as a float and gets the other
    // message. Enumerations such as `do` may also be a map with a single key whose value is null,
    // and come back as a plain string.
    check_actions({
        {R"({"type": "app", "path": "notepad.exe"})", R"({"type":"app","path":"notepad.exe","args":""})"},
        {R"({"type": "app", "path": "a", "focus": false})", R"({"type":"app","path":"a","args":""})"},
        {R"({"type": "app", "path": "a", "focus": true})",
         R"({"type":"app","path":"a","args":"","focus":true})"},
        {R"({"type": "app", "path": "a", "path": "a"})", "duplicate field `path`"},
        {R"({"type": "run", "command": "wt.exe"})",
         R"({"type":"run","command":"wt.exe","args":[],"cwd":null,"hidden":false})"},
        {R"({"type": "run", "command": "c", "cwd": null})",
         R"({"type":"run","command":"c","args":[],"cwd":null,"hidden":false})"},
        {R"({"type": "run", "command": "c", "cwd": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"type": "click", "x": 1, "y": 2})", R"({"type":"click","x":1,"y":2,"button":"left"})"},
        {R"({"type": "click"})", "missing field `x`"},
        {R"({"type": "click", "x": 1})", "missing field `y`"},
        {R"({"type": "click", "x": 2147483648, "y": 0})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type": "click", "x": -2147483648, "y": 0})",
         R"({"type":"click","x":-2147483648,"y":0,"button":"left"})"},
        {R"({"type": "click", "x": 10.0, "y": 0})", "invalid type: floating point `10.0`, expected i32"},
        {R"(["click", 10, 20])", R"({"type":"click","x":10,"y":20,"button":"left"})"},
        {R"(["click", 10])", "invalid length 1, expected struct variant Action::Click with 3 elements"},
        {R"({"type": "wait", "ms": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type": "wait", "ms": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"type": "wait", "ms": 18446744073709551615})", R"({"type":"wait","ms":18446744073709551615})"},
        {R"({"type": "wait", "ms": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"type": "hotkey", "chords": [[]]})", R"({"type":"hotkey","chords":[[]]})"},
        {R"({"type": "hotkey", "chords": []})", R"({"type":"hotkey","chords":[]})"},
        {R"({"type": "hotkey", "chords": ["Ctrl"]})", R"(invalid type: string "Ctrl", expected a sequence)"},
        {R"({"type": "hotkey", "chords": [["Ctrl", 5]]})", "invalid type: integer `5`, expected a string"},
        {R"({"type": "media", "key": "PlayPause"})",
         "unknown variant `PlayPause`, expected one of `playPause`, `next`, `previous`, `stop`, `mute`, "
         "`volumeUp`, `volumeDown`"},
        {R"({"type": "window", "do": {"onTop": null}})", R"({"type":"window","do":"onTop"})"},
        {R"({"type": "window", "do": {"onTop": true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"type": "window", "do": {"onTop": null, "maximize": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type": "window", "do": 3})", "invalid type: integer `3`, expected string or map"},
        {R"({"type": "kill", "program": "x", "restart": false})", R"({"type":"kill","program":"x"})"},
        {R"({"type": "kill"})", "missing field `program`"},
        {R"({"type": "multi", "steps": [{"type": "multi", "steps": [{"type": "wait", "ms": 5}]}]})",
         R"({"type":"multi","steps":[{"type":"multi","steps":[{"type":"wait","ms":5}]}]})"},
        {R"({"type": "multi", "steps": []})", R"({"type":"multi","steps":[]})"},
    });
}

// `drive` and `graph` are left out of a stat when empty or false, yet a clock writes its empty
// `label` and false `twelveHour`. A null `to` counts as a value of the wrong type and not as a
// missing member, so the two give different errors.
TEST(PageAndDisplayActions, MembersDefaultsAndErrors) {
    // The single-key rule for enumeration maps is checked before the names are: `{"a": null, "b":
    // null}` is reported for its size and not for the unknown names. The counter's step spans the
    // whole i64 range, and 9223372036854775808, one past its top, is still reported as an integer
    // because it fits a u64.
    check_actions({
        {R"({"type": "stat", "metric": "disk"})", R"({"type":"stat","metric":"disk"})"},
        {R"({"type": "stat", "metric": "disk", "drive": "", "graph": false})",
         R"({"type":"stat","metric":"disk"})"},
        {R"({"type": "stat", "metric": "cpu", "drive": "D:", "graph": true})",
         R"({"type":"stat","metric":"cpu","drive":"D:","graph":true})"},
        {R"({"type": "stat", "metric": "CPU"})",
         "unknown variant `CPU`, expected one of `cpu`, `cpuClock`, `cpuPower`, `cpuTemp`, `memory`, `gpu`, "
         "`gpuTemp`, `gpuClock`, `gpuMemClock`, `vram`, `network`, `disk`"},
        {R"(["clock"])", R"({"type":"clock","label":"","twelveHour":false})"},
        {R"({"type": "counter", "name": "n"})", R"({"type":"counter","name":"n","change":"add","step":1})"},
        {R"(["counter", "n"])", R"({"type":"counter","name":"n","change":"add","step":1})"},
        {R"({"type": "counter", "name": "n", "step": -9223372036854775808})",
         R"({"type":"counter","name":"n","change":"add","step":-9223372036854775808})"},
        {R"({"type": "counter", "name": "n", "step": 2.5})",
         "invalid type: floating point `2.5`, expected i64"},
        {R"({"type": "counter", "name": "n", "step": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type": "counter", "name": "n", "step": 1, "step": 1})", "duplicate field `step`"},
        {R"({"type": "script", "command": "c"})",
         R"({"type":"script","command":"c","args":[],"every":10,"timeout":5})"},
        {R"({"type": "script", "command": "c", "every": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type": "claudeUsage", "window": {"sevenDay": null}})",
         R"({"type":"claudeUsage","window":"sevenDay"})"},
        {R"({"type": "claudeUsage", "window": {"sevenDay": {}}})",
         R"({"type":"claudeUsage","window":"sevenDay"})"},
        {R"({"type": "claudeUsage", "window": {"a": null, "b": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type": "page", "to": "Back"})", R"({"type":"page","to":"Back"})"},
        {R"({"type": "page"})", "missing field `to`"},
        {R"({"type": "page", "to": null})", "invalid type: null, expected a string"},
        {R"(["page"])", "invalid length 0, expected struct variant Action::Page with 1 element"},
        {R"({"type": "pageIndicator", "to": "x"})", R"({"type":"pageIndicator"})"},
        {R"({"type": "clip", "slot": "s", "save": "yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"({"type": "clip", "slot": "s", "save": true})", R"({"type":"clip","slot":"s","save":true})"},
        {R"({"type": "unsupported", "from": "com.x"})", R"({"type":"unsupported","from":"com.x"})"},
    });
}

// The first missing member in declared order is the one named: with neither `target` nor `control`
// the error is about `target`. For a sound, `duck` tells absent from zero, so 0 is written back
// while a null `output` is dropped. A mic mute leaves out its default mode `toggle`, but a volume
// action writes its default change `mute`.
TEST(AudioActions, MembersDefaultsAndErrors) {
    // The voicemeeter step is an f32: an integer is taken and written back with a fraction, 3 as
    // 3.0, and 1e39 is refused because the largest f32 is about 3.4e38. The volume step is a u8,
    // so 256 is the first value too large and `5.0` is refused for its form.
    check_actions({
        {R"({"type": "audioOutput"})", R"({"type":"audioOutput","devices":[]})"},
        {R"({"type": "audioInput", "devices": [["id1"], {"id": "id2", "name": "Mic"}]})",
         R"({"type":"audioInput","devices":[{"id":"id1","name":""},{"id":"id2","name":"Mic"}]})"},
        {R"({"type": "audioInput", "devices": [{"name": "Mic"}]})", "missing field `id`"},
        {R"({"type": "audioInput", "devices": ["x"]})",
         R"(invalid type: string "x", expected struct AudioDevice)"},
        {R"({"type": "micMute", "mode": "toggle"})", R"({"type":"micMute"})"},
        {R"({"type": "micMute", "mode": "off"})", R"({"type":"micMute","mode":"off"})"},
        {R"({"type": "micMute", "mode": {"off": null}})", R"({"type":"micMute","mode":"off"})"},
        {R"({"type": "micMute", "mode": "ON"})",
         "unknown variant `ON`, expected one of `toggle`, `on`, `off`"},
        {R"({"type": "volume"})", R"({"type":"volume","app":"","change":"mute","step":5})"},
        {R"({"type": "volume", "step": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"type": "volume", "step": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"type": "volume", "step": 5.0})", "invalid type: floating point `5.0`, expected u8"},
        {R"({"type": "volume", "change": "Up"})",
         "unknown variant `Up`, expected one of `mute`, `up`, `down`"},
        {R"({"type": "voicemeeter", "target": "Bus[0]"})", "missing field `control`"},
        {R"({"type": "voicemeeter"})", "missing field `target`"},
        {R"({"type": "voicemeeter", "target": "t", "control": "Gain", "step": 3})",
         R"({"type":"voicemeeter","target":"t","control":"Gain","step":3.0})"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c"})",
         R"({"type":"voicemeeter","target":"t","control":"c","step":0.0})"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": 1e39})", "number out of range"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": null})",
         "invalid type: null, expected f32"},
        {R"(["voicemeeter", "t"])",
         "invalid length 1, expected struct variant Action::Voicemeeter with 3 elements"},
        {R"({"type": "sound", "file": "a.wav"})",
         R"({"type":"sound","file":"a.wav","mode":"playStop","volume":100})"},
        {R"({"type": "sound", "file": "a", "output": null, "duck": 0})",
         R"({"type":"sound","file":"a","mode":"playStop","volume":100,"duck":0})"},
        {R"({"type": "sound", "file": "a", "also": {"id": "x"}, "mode": "loop"})",
         R"({"type":"sound","file":"a","mode":"loop","volume":100,"also":{"id":"x","name":""}})"},
        {R"(["sound"])", "invalid length 0, expected struct SoundKey with 6 elements"},
        {R"({"type": "stopSounds", "file": 1})", R"({"type":"stopSounds"})"},
    });
}

// OBS actions carry a second tag, `do`, beside `type`. Members belonging to another operation are
// dropped, as with `hold` and `metric` on a mute. Unlike the outer `type`, `do` may be a number at
// the top level: 16 gives `source`, and 17 is one past the end. The array form is refused for the
// action itself, though a reference such as `input` may still be an array.
TEST(ObsActions, MembersDefaultsAndErrors) {
    // The names stand in index order, counted from 0: `scene` is 0 and `source`, the seventeenth,
    // is 16. A new operation has to be added here and to the index bound in the row for 17.
    const std::string all_ops =
        "one of `scene`, `transition`, `studioMode`, `record`, `pauseRecord`, `stream`, `replayBuffer`, "
        "`saveReplay`, `virtualCam`, `mute`, `hotkey`, `filter`, `media`, `screenshot`, `vendor`, `stats`, "
        "`source`";
    // Output has a fixed order whatever the input's: `type`, then `on` and `startObs` if they
    // differ from their defaults, then `do` and the operation's own members. `preview` is left out
    // when true and written when false. `slot` and `hold` keep an explicit 0 or false, since those
    // differ from being absent. `holdSecs` accepts 1e39 and writes null, where the voicemeeter
    // step refuses the same number. A vendor's `data` must be a string, and its inner spacing
    // comes back as given.
    check_actions({
        {R"({"type": "obs", "do": "studioMode"})", R"({"type":"obs","do":"studioMode"})"},
        {R"({"do": "studioMode", "type": "obs"})", R"({"type":"obs","do":"studioMode"})"},
        {R"({"type": "obs", "scene": {"name": "S"}, "do": "scene", "slot": 2})",
         R"({"type":"obs","do":"scene","scene":{"name":"S","uuid":""},"slot":2})"},
        {R"({"type": "obs", "do": "scene"})", R"({"type":"obs","do":"scene","scene":{"name":"","uuid":""}})"},
        {R"({"type": "obs", "do": "scene", "preview": true, "startObs": false, "on": "", "slot": null})",
         R"({"type":"obs","do":"scene","scene":{"name":"","uuid":""}})"},
        {R"({"type": "obs", "do": "scene", "preview": false, "on": "pc", "startObs": true})",
         R"({"type":"obs","on":"pc","startObs":true,"do":"scene","scene":{"name":"","uuid":""},"preview":false})"},
        {R"({"type": "obs", "do": "record"})", R"({"type":"obs","do":"record","mode":"toggle"})"},
        {R"({"type": "obs", "do": "record", "holdSecs": 2, "hold": false})",
         R"({"type":"obs","do":"record","mode":"toggle","hold":false,"holdSecs":2.0})"},
        {R"({"type": "obs", "do": "record", "holdSecs": null})",
         R"({"type":"obs","do":"record","mode":"toggle"})"},
        {R"({"type": "obs", "do": "record", "holdSecs": 1e39})",
         R"({"type":"obs","do":"record","mode":"toggle","holdSecs":null})"},
        {R"({"type": "obs", "do": "scene", "slot": 0})",
         R"({"type":"obs","do":"scene","scene":{"name":"","uuid":""},"slot":0})"},
        {R"({"type": "obs", "do": "scene", "slot": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"type": "obs", "do": "scene", "slot": 1.5})",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"type": "obs", "do": "source", "item": -5})",
         R"({"type":"obs","do":"source","scene":{"name":"","uuid":""},"item":-5,"name":"","mode":"toggle"})"},
        {R"({"type": "obs", "do": "source", "item": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type": "obs", "do": 16})",
         R"({"type":"obs","do":"source","scene":{"name":"","uuid":""},"item":0,"name":"","mode":"toggle"})"},
        {R"({"type": "obs", "do": 17})", "invalid value: integer `17`, expected variant index 0 <= i < 17"},
        {R"({"type": "obs", "do": "Scene"})", "unknown variant `Scene`, expected " + all_ops},
        {R"({"type": "obs"})", "missing field `do`"},
        {R"({"type": "obs", "do": "mute", "do": "mute"})", "duplicate field `do`"},
        {R"({"type": "obs", "do": "mute", "hold": false, "metric": "fps"})",
         R"({"type":"obs","do":"mute","input":{"name":"","uuid":""},"mode":"toggle"})"},
        {R"({"type": "obs", "do": "vendor", "data": {"a": 1}})", "invalid type: map, expected a string"},
        {R"({"type": "obs", "do": "vendor", "data": "{\"a\": 1}"})",
         R"({"type":"obs","do":"vendor","vendor":"","request":"","data":"{\"a\": 1}"})"},
        {R"({"type": "obs", "do": "mute", "input": ["Mic"]})",
         R"({"type":"obs","do":"mute","input":{"name":"Mic","uuid":""},"mode":"toggle"})"},
        {R"({"type": "obs", "do": "mute", "input": ["a", "b", "c"]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type": "obs", "do": "mute", "on": null})", "invalid type: null, expected a string"},
        {R"({"type": "obs", "do": "scene", "scene": null})", "invalid type: null, expected struct ObsRef"},
        {R"({"type": "obs", "do": "mute", "mode": null})", "invalid type: null, expected string or map"},
        {R"({"type": "obs", "do": "media", "control": "next", "input": {"uuid": "u"}})",
         R"({"type":"obs","do":"media","input":{"name":"","uuid":"u"},"control":"next"})"},
        {R"(["obs", "x"])", "invalid type: sequence, expected struct ObsKey"},
        {R"({"type": "obs", "on": 1, "do": 99})", "invalid type: integer `1`, expected a string"},
    });
}

}  // namespace
}  // namespace corvanel::profiles

namespace corvanel::profiles {
namespace {

// Compares the written text character by character, so it fixes the layout as well as the content:
// two spaces per level, one member per line, and an object spread over lines even when it holds
// just a tag.
TEST(ActionForms, VerbatimExamples) {
    const Action multi = Action::Multi{{Action::Wait{250}, Action::Brightness{}}};
    json::Writer pretty(json::Writer::Style::Pretty);
    write_action(pretty, multi);
    EXPECT_EQ(pretty.text(),
              "{\n"
              "  \"type\": \"multi\",\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"type\": \"wait\",\n"
              "      \"ms\": 250\n"
              "    },\n"
              "    {\n"
              "      \"type\": \"brightness\"\n"
              "    }\n"
              "  ]\n"
              "}");

    json::Writer compact(json::Writer::Style::Compact);
    // The braces nest as action, list of chords, and one chord's keys, which gives the doubled
    // brackets in the output.
    write_action(compact, Action::Hotkey{{{"Ctrl", "C"}}});
    EXPECT_EQ(compact.text(), R"({"type":"hotkey","chords":[["Ctrl","C"]]})");

    // Pins the number that belongs to the name. Tag lookup is case-sensitive, so `MicMute` on the
    // next line fails.
    EXPECT_EQ(action_tag_from_str("micMute").value(), 21u);
    // The first 26 characters run through the comma after the name. Cutting there keeps the list
    // of known kinds out of the comparison, so adding a kind doesn't disturb this line.
    EXPECT_EQ(action_tag_from_str("MicMute").error().substr(0, 26), "unknown variant `MicMute`,");
}

// Changes a copy at several depths and then looks at the original, which would show the change if
// any nested part were shared between the two.
TEST(ActionForms, CopiesAreIndependent) {
    const Action original = Action::Multi{{Action::Wait{1}, Action::Multi{{Action::Text{"a"}}}}};
    Action copy = clone_action(original);
    // The inner multi has to be emptied first, because it is the last outer step and the next line
    // removes it.
    std::get<Action::Multi>(std::get<Action::Multi>(copy).steps[1]).steps.clear();
    std::get<Action::Multi>(copy).steps.pop_back();
    EXPECT_EQ(std::get<Action::Multi>(original).steps.size(), 2u);
    EXPECT_NE(copy, original);

    // The kinds and key parts held out of line copy deep too.
    SoundKey bell;
    bell.file = "bell.wav";
    const Action sound = Action::Sound{bell};
    Action sound_copy = clone_action(sound);
    // Yields a pointer to the held SoundKey itself, so this writes into the copy's own record. If
    // the copy shared its record with `sound`, the next check would find "gong.wav" there.
    get_kind<Action::Sound>(&sound_copy)->file = "gong.wav";
    EXPECT_EQ(get_kind<Action::Sound>(&sound)->file, "bell.wav");
    EXPECT_EQ(get_kind<Action::Sound>(&sound_copy)->file, "gong.wav");
    // Asking for a kind the action doesn't hold gives null instead of throwing, so callers can use
    // it as a test.
    EXPECT_EQ(get_kind<Action::Run>(&sound), nullptr);
    EXPECT_NE(sound_copy, sound);

    Key key;
    key.glyph = "mic";
    key.hold_action = Action::Text{"held"};
    Key key_copy = key;
    *key_copy.glyph = "bell";
    // Empties the copy's part altogether, where the line before it overwrote a value in place.
    // Both kinds of change must leave `key` as it was.
    key_copy.hold_action.reset();
    EXPECT_EQ(key.glyph, "mic");
    EXPECT_EQ(key.hold_action, Action(Action::Text{"held"}));
    EXPECT_EQ(key_copy.hold_action, std::nullopt);
    // A part that was never set compares equal to an empty optional, so held parts can be compared
    // with ordinary optionals.
    EXPECT_EQ(key_copy.font, std::optional<std::string>());
    EXPECT_EQ(key_copy.glyph.value_or("none"), "bell");
}

// Parts held out of line may be assigned from what they own, or from themselves, and a holder
// that was moved from is empty (a key part) or may be given a new value (an action kind).
TEST(ActionForms, HeldPartsTakeValuesFromThemselves) {
    Key third;
    third.title = "third";
    Key inner;
    inner.title = "inner";
    // Builds a chain in which `outer` holds a copy of `inner`, which holds a copy of `third`. The
    // locals stay untouched below and serve as the expected values.
    inner.toggle = third;
    Key outer;
    outer.title = "outer";
    outer.glyph = "mic";
    outer.toggle = inner;
    SoundKey bell;
    bell.file = "bell.wav";
    // The sound is placed second so that it can later be picked out as step 1 of the very action
    // being replaced.
    outer.hold_action = Action::Multi{{Action::Text{"a"}, bell}};

    Key copied = outer;
    // The right-hand side lives inside the object being assigned. The assignment must finish
    // taking the value before it lets go of the old toggle, or it would read freed memory. The
    // result has to equal `inner` in full, including the nested "third" key.
    copied = *copied.toggle;
    EXPECT_EQ(copied, inner);
    Key moved = outer;
    // The same hazard with a move: the source is owned by the target, so releasing the old toggle
    // too early would destroy what is being moved.
    moved = std::move(*moved.toggle);
    EXPECT_EQ(moved, inner);

    Key same = outer;
    const Key& alias = same;
    // Assigns the key to itself through a reference, then does the same for one held part. Code
    // that cleared the target before copying would lose the contents, and the comparison with the
    // separate `outer` would show it.
    same = alias;
    same.glyph = alias.glyph;
    EXPECT_EQ(same, outer);

    // A multi action unwrapped to its own step.
    same.hold_action = std::get<Action::Multi>(*same.hold_action).steps[1];
    // An ASSERT, since the next line dereferences the same pointer. `&*` turns the held part into
    // the plain Action pointer that `get_kind` takes.
    ASSERT_NE(get_kind<Action::Sound>(&*same.hold_action), nullptr);
    EXPECT_EQ(get_kind<Action::Sound>(&*same.hold_action)->file, "bell.wav");

    RunCommand ls;
    ls.command = "ls";
    Action::Run run{ls};
    const Action::Run& run_alias = run;
    // Self-assignment again, this time for an action kind that keeps its record out of line. The
    // command must survive it.
    run = run_alias;
    EXPECT_EQ(run->command, "ls");
    Action::Run taken = std::move(run);
    // `run` was just moved from and isn't read until this assignment gives it a value. Assigning
    // to a holder in that state must work without relying on its old contents.
    run = taken;
    EXPECT_EQ(run, taken);

    // Moving the part out leaves the source empty, and the check against `nullopt` below relies on
    // that. A `std::optional` behaves differently: it still counts as holding a value after being
    // moved from.
    json::Boxed<std::string> glyph = std::move(same.glyph);
    EXPECT_EQ(glyph, "mic");
    EXPECT_EQ(same.glyph, std::nullopt);
}

}  // namespace
}  // namespace corvanel::profiles
