/*
 * Checks the text that actions are turned into for the log, in a full debug form and in a redacted
 * form. Both start from an action's JSON, which log_of parses and turns into an action before it
 * picks one of the two formatters. The first table pins the debug form: kinds and enum values by
 * name, strings quoted and escaped, optional values as None or Some. The second test pins what the
 * redacted form replaces and what it leaves readable.
 */
#include "profiles/log_text.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "profiles/profile_json.h"

namespace corvanel::profiles {
namespace {

// Both reading steps print the input text on failure. The table rows all go through these same
// lines, so the line number of a failure alone would not tell which row broke.
std::string log_of(std::string_view action_json, bool redact = false) {
    auto v = json::parse_merged(action_json);
    EXPECT_TRUE(v) << action_json;
    auto a = action_from_value(*v);
    EXPECT_TRUE(a) << action_json << ": " << a.error();
    if (redact) return action_log_text(*a);
    std::string out;
    fmt_action_debug(*a, out);
    return out;
}

TEST(ActionLogText, EveryFamily) {
    // Inputs that leave members out pin the defaults too: a sound with only a file logs mode
    // PlayStop and volume 100. Floats always show a decimal point or an exponent, so step -60 logs
    // as -60.0, 1e16 stays 1e16 and 0.000015 becomes 1.5e-5.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type": "hotkey", "chords": [["Ctrl", "C"], ["V"]]})",
         R"(Hotkey { chords: [["Ctrl", "C"], ["V"]] })"},
        {R"({"type": "run", "command": "c"})", R"(Run { command: "c", args: [], cwd: None, hidden: false })"},
        {R"({"type": "run", "command": "c", "cwd": "C:\\Temp"})",
         R"(Run { command: "c", args: [], cwd: Some("C:\\Temp"), hidden: false })"},
        {R"({"type": "multi", "steps": [{"type": "multi", "steps": [{"type": "wait", "ms": 5}]}, {"type": "brightness"}]})",
         "Multi { steps: [Multi { steps: [Wait { ms: 5 }] }, Brightness] }"},
        {R"({"type": "sound", "file": "a.wav"})",
         R"(Sound(SoundKey { file: "a.wav", mode: PlayStop, volume: 100, output: None, also: None, duck: None }))"},
        {R"({"type": "sound", "file": "a", "output": {"id": "i", "name": "n"}, "duck": 20})",
         R"(Sound(SoundKey { file: "a", mode: PlayStop, volume: 100, output: Some(AudioDevice { id: "i", name: "n" }), also: None, duck: Some(20) }))"},
        {R"({"type": "window", "do": "snapLeft"})", "Window { act: SnapLeft }"},
        {R"({"type": "claudeUsage", "window": "sevenDay"})", "ClaudeUsage { window: SevenDay }"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c"})",
         R"(Voicemeeter { target: "t", control: "c", step: 0.0 })"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": 1.5})",
         R"(Voicemeeter { target: "t", control: "c", step: 1.5 })"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": -60})",
         R"(Voicemeeter { target: "t", control: "c", step: -60.0 })"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": 1e16})",
         R"(Voicemeeter { target: "t", control: "c", step: 1e16 })"},
        {R"({"type": "voicemeeter", "target": "t", "control": "c", "step": 0.000015})",
         R"(Voicemeeter { target: "t", control: "c", step: 1.5e-5 })"},
        {R"({"type": "text", "text": "a\"b\\c\nd\u2026\u00e9'"})",
         "Text { text: \"a\\\"b\\\\c\\nd\xE2\x80\xA6\xC3\xA9'\" }"},
        {R"({"type": "stat", "metric": "cpuTemp"})", R"(Stat { metric: CpuTemp, drive: "", graph: false })"},
        {R"({"type": "app", "path": "p"})", R"(App { path: "p", args: "", focus: false })"},
        {R"({"type": "clock", "twelveHour": true})", R"(Clock { label: "", twelve_hour: true })"},
        {R"({"type": "micMute"})", "MicMute { mode: Toggle }"},
        {R"({"type": "pushToTalk"})", "PushToTalk"},
        {R"({"type": "obs", "do": "studioMode"})",
         R"(Obs(ObsKey { on: "", start_obs: false, action: StudioMode }))"},
        {R"({"type": "obs", "on": "pc", "startObs": true, "do": "record", "holdSecs": 2})",
         R"(Obs(ObsKey { on: "pc", start_obs: true, action: Record { mode: Toggle, hold: true, hold_secs: Some(2.0) } }))"},
        {R"({"type": "obs", "do": "source", "scene": {"name": "S"}, "item": -3})",
         R"(Obs(ObsKey { on: "", start_obs: false, action: Source { scene: ObsRef { name: "S", uuid: "" }, item: -3, name: "", mode: Toggle } }))"},
        {R"({"type": "obs", "do": "scene", "slot": 2})",
         R"(Obs(ObsKey { on: "", start_obs: false, action: Scene { scene: ObsRef { name: "", uuid: "" }, slot: Some(2), preview: true } }))"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(log_of(input), expected) << input;
}

TEST(ActionLogText, PrivateValuesAreRedacted) {
    // The count is of characters, not bytes: the é takes two bytes in UTF-8, so this text has 7
    // bytes but logs as 6.
    EXPECT_EQ(log_of(R"({"type": "text", "text": "hé llo"})", true), R"(Text { text: "6 characters" })");
    EXPECT_EQ(log_of(R"({"type": "app", "path": "p", "args": "--token x"})", true),
              "App { path: \"p\", args: \"\xE2\x80\xA6\", focus: false }");
    // Empty arguments stay an empty string, so the log still tells an app started without
    // arguments from one whose arguments are hidden.
    EXPECT_EQ(log_of(R"({"type": "app", "path": "p"})", true),
              R"(App { path: "p", args: "", focus: false })");
    // Redaction reaches the steps inside a multi action. Each argument gets its own ellipsis, so
    // their number can still be read from the log, and the commands stay as they are. The every of
    // 10 and timeout of 5 are defaults, as the input gives neither.
    EXPECT_EQ(log_of(R"({"type": "multi", "steps": [{"type": "run", "command": "c", "args": ["a", "b"]},
                                                   {"type": "script", "command": "s", "args": ["k"]}]})",
                     true),
              "Multi { steps: [Run { command: \"c\", args: [\"\xE2\x80\xA6\", \"\xE2\x80\xA6\"], cwd: None, "
              "hidden: "
              "false }, Script { command: \"s\", args: [\"\xE2\x80\xA6\"], every: 10, timeout: 5 }] }");
}

}  // namespace
}  // namespace corvanel::profiles
