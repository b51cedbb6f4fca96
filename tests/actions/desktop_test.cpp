// The desktop families through the recording fakes: the inputs, window placements,
// program starts and closes each action produces.
#include "actions/desktop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "desktop_world.h"
#include "platform/base/linux_wording.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using platform::Input;
using platform::KeyInput;
using platform::MouseInput;
using platform::ScreenRect;
using profiles::Action;
using testing::action;
using testing::FakeDesktop;

// Runs one action at a time through the desktop families of a FakeDesktop and compares what its
// fakes recorded: sends of input, window frames, program starts, open requests and closed
// processes. Input is recorded as a list of sends, each a list of events, so the tests also pin
// down which events travel together. Recordings add up over the life of a FakeDesktop, which is
// why table-driven tests build a new one per case. The chord test alone runs its action on a
// second thread, because it has to move the fake clock while the action sleeps.
constexpr std::uint32_t kUp = platform::kKeyUp;
constexpr std::uint32_t kExt = platform::kKeyExtended;
constexpr std::uint32_t kUni = platform::kKeyUnicode;

const std::string kBlocked(platform::linux_wording::kInputBlocked);

// A key named by its code leaves the second field 0. unit() does the reverse: code 0, with the
// UTF-16 unit in the second field and the unicode flag set.
Input key(std::uint16_t vk, std::uint32_t flags = 0) {
    return KeyInput{vk, 0, flags};
}
Input unit(char16_t u, bool up) {
    return KeyInput{0, static_cast<std::uint16_t>(u), up ? kUni | kUp : kUni};
}

// Waits (a real moment at most) until the input has seen `count` sends.
void wait_for_calls(const platform::RecordingInput& input, std::size_t count) {
    // Polls in real time, about five seconds at most, because the sends come from another thread
    // that the fake clock doesn't drive.
    for (int i = 0; i < 5000 && input.calls().size() < count; ++i) std::this_thread::sleep_for(1ms);
    // A failed ASSERT leaves this helper but not the test that called it, so the caller carries
    // on. Too many sends fail as well as too few.
    ASSERT_EQ(input.calls().size(), count);
}

// ---- keys -----------------------------------------------------------------------------

TEST(DesktopKeys, AChordPressesInOrderAndReleasesInReverseInOneSend) {
    FakeDesktop d;
    auto run =
        run_simple_action(d.families(), action(R"({"type":"hotkey","chords":[["Ctrl","Shift","Esc"]]})"));
    ASSERT_TRUE(run) << run.error();
    // A single inner list: all six events must arrive in one send. Split over several, the
    // comparison fails even if the order is right.
    const std::vector<std::vector<Input>> want{
        {key(0x11), key(0x10), key(0x1B), key(0x1B, kUp), key(0x10, kUp), key(0x11, kUp)}};
    EXPECT_EQ(d.input->calls(), want);
}

TEST(DesktopKeys, ChordsComeThirtyMillisecondsApartAndAnUnknownNameStopsAfterTheChordsBefore) {
    FakeDesktop d;
    const auto families = d.families();
    // The action sleeps on the fake clock between chords, so run on this thread it would block
    // before anything could advance the time. The families are captured by reference and must
    // outlive the task, which done.get() below waits for.
    auto done = std::async(std::launch::async, [&] {
        return run_simple_action(
            families, action(R"({"type":"hotkey","chords":[["Left"],["PageUp"],["Nope"],["A"]]})"));
    });
    const auto start = d.clock->monotonic_now();
    // Advancing before the action has gone to sleep would let the 30 ms pass too early, and the
    // sleep would then wait for time that doesn't come.
    d.clock->wait_for_sleepers(1);
    EXPECT_EQ(d.input->calls().size(), 1u);
    d.clock->advance(30ms);
    // The woken thread needs a real moment to send the second chord; then the test waits for its
    // next pause.
    wait_for_calls(*d.input, 2);
    d.clock->wait_for_sleepers(1);
    d.clock->advance(30ms);
    const auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unknown key \"Nope\"");
    // Two pauses of 30 ms: one after Left, one after PageUp. The second is taken even though the
    // chord after it turns out to be unknown, so names are looked up chord by chord and not all
    // beforehand.
    EXPECT_EQ(d.clock->monotonic_now() - start, 60ms);
    // Both keys carry the extended flag on press and release alike. The A after the unknown name
    // isn't sent.
    const std::vector<std::vector<Input>> want{{key(0x25, kExt), key(0x25, kExt | kUp)},
                                               {key(0x21, kExt), key(0x21, kExt | kUp)}};
    EXPECT_EQ(d.input->calls(), want);
}

TEST(DesktopKeys, TextTypesLineByLineWithEnterBetween) {
    // Enter goes out as a real key press in a send of its own, not as a typed character.
    const std::vector<Input> enter{key(0x0D), key(0x0D, kUp)};
    struct Case {
        const char* text;
        std::vector<std::vector<Input>> calls;
    };
    // A line ends at \n, and carriage returns right at its end are dropped: "a\rb\r\r" types a, \r
    // and b, since the \r in the middle is ordinary text. A trailing newline adds an Enter but no
    // empty send after it, and empty text succeeds with no send at all. The emoji U+1F600 lies
    // beyond 16 bits, so it is typed as the surrogates D83D and DE00, each pressed and released in
    // turn.
    const Case cases[] = {
        {"ab\r\nc",
         {{unit('a', false), unit('a', true), unit('b', false), unit('b', true)},
          enter,
          {unit('c', false), unit('c', true)}}},
        {"x\n", {{unit('x', false), unit('x', true)}, enter}},
        {"\n", {enter}},
        {"", {}},
        {"a\rb\r\r",
         {{unit('a', false), unit('a', true), unit('\r', false), unit('\r', true), unit('b', false),
           unit('b', true)}}},
        {"\xF0\x9F\x98\x80",
         {{unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)}}},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        Action text = Action::Text{c.text};
        ASSERT_TRUE(run_simple_action(d.families(), text)) << c.text;
        EXPECT_EQ(d.input->calls(), c.calls) << c.text;
    }
}

TEST(DesktopKeys, MediaKeysSendTheirExtendedCodes) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"playPause", 0xB3}, {"next", 0xB0},     {"previous", 0xB1},   {"stop", 0xB2},
        {"mute", 0xAD},      {"volumeUp", 0xAF}, {"volumeDown", 0xAE},
    };
    for (const auto& [name, code] : cases) {
        FakeDesktop d;
        // The doubled braces are fmt's escape for literal ones; the single pair takes the key
        // name.
        ASSERT_TRUE(
            run_simple_action(d.families(), action(fmt::format(R"({{"type":"media","key":"{}"}})", name))));
        const std::vector<std::vector<Input>> want{{key(code, kExt), key(code, kExt | kUp)}};
        EXPECT_EQ(d.input->calls(), want) << name;
    }
    FakeDesktop d;
    // This action sends the same key as playPause.
    ASSERT_TRUE(run_simple_action(d.families(), Action::NowPlaying{}));
    EXPECT_EQ(d.input->calls(), (std::vector<std::vector<Input>>{{key(0xB3, kExt), key(0xB3, kExt | kUp)}}));
}

TEST(DesktopKeys, RefusedInputFailsWithTheOneSentence) {
    for (const char* json :
         {R"({"type":"hotkey","chords":[["A"]]})", R"({"type":"text","text":"hi"})",
          R"({"type":"click","x":1,"y":1,"button":"left"})", R"({"type":"scroll","amount":1})"}) {
        FakeDesktop d;
        // The fake takes none of the events, so each kind of input must notice the refusal and
        // report it rather than succeed quietly.
        d.input->accept_only(0);
        auto run = run_simple_action(d.families(), action(json));
        ASSERT_FALSE(run) << json;
        EXPECT_EQ(run.error(), kBlocked);
    }
}

// ---- mouse ----------------------------------------------------------------------------

TEST(DesktopMouse, ClicksScaleOverTheWholeDesktop) {
    struct Case {
        const char* json;
        std::int32_t dx, dy;
        std::uint32_t down, up;
    };
    // Coordinates are scaled so that the first pixel becomes 0 and the last 65535, rounding down.
    // The desktop set below starts at -1280 and is 3200 wide, so x 320 is pixel 1600: 1600 * 65535
    // / 3199 = 32777.7, giving 32777. For y, 540 * 65535 / 1079 = 32797.9 gives 32797.
    const Case cases[] = {
        {R"({"type":"click","x":-1280,"y":0,"button":"left"})", 0, 0, 0x0002, 0x0004},
        {R"({"type":"click","x":1919,"y":1079,"button":"right"})", 65535, 65535, 0x0008, 0x0010},
        {R"({"type":"click","x":320,"y":540,"button":"middle"})", 32777, 32797, 0x0020, 0x0040},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        d.input->set_desktop({-1280, 0, 3200, 1080});
        ASSERT_TRUE(run_simple_action(d.families(), action(c.json)));
        // Move, press and release share one send. The button events have zero coordinates and rely
        // on the move before them for the position.
        const std::vector<std::vector<Input>> want{
            {MouseInput{c.dx, c.dy, 0, 0xC001}, MouseInput{0, 0, 0, c.down}, MouseInput{0, 0, 0, c.up}}};
        EXPECT_EQ(d.input->calls(), want) << c.json;
    }
}

TEST(DesktopMouse, ScrollSendsWheelDataOfTheNotches) {
    FakeDesktop d;
    ASSERT_TRUE(run_simple_action(d.families(), action(R"({"type":"scroll","amount":-3})")));
    // A notch is 120 units of wheel data, so -3 gives -360; the sign is kept.
    EXPECT_EQ(d.input->calls(), (std::vector<std::vector<Input>>{{MouseInput{0, 0, -360, 0x0800}}}));
}

// ---- windows --------------------------------------------------------------------------

Action window_op(const char* op) {
    return action(fmt::format(R"({{"type":"window","do":"{}"}})", op));
}

TEST(DesktopWindows, SnapsToHalvesOfTheWorkArea) {
    FakeDesktop d;
    // An odd width on purpose: 1921 / 2 rounds down to 960. Both halves are 960 wide, the right
    // one running from 960 to 1920, and the last pixel column stays free.
    d.windows->set_work_areas({{0, 0, 1921, 1040}});
    const auto w = d.windows->add("Editor", 7, {100, 100, 700, 500});
    ASSERT_TRUE(run_simple_action(d.families(), window_op("snapLeft")));
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{0, 0, 960, 1040}));
    // The window is already snapped left here, yet the right half comes out whole: the frame is
    // worked out from the work area, not from where the window was.
    ASSERT_TRUE(run_simple_action(d.families(), window_op("snapRight")));
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{960, 0, 1920, 1040}));
}

TEST(DesktopWindows, MaximizeAndOnTopToggle) {
    FakeDesktop d;
    const auto w = d.windows->add("Editor", 7, {100, 100, 700, 500});
    ASSERT_TRUE(run_simple_action(d.families(), window_op("maximize")));
    EXPECT_TRUE(d.windows->window(w).maximized);
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{0, 0, 1920, 1080}));
    // The same action a second time undoes the first, bringing back the frame from before
    // maximizing.
    ASSERT_TRUE(run_simple_action(d.families(), window_op("maximize")));
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{100, 100, 700, 500}));
    ASSERT_TRUE(run_simple_action(d.families(), window_op("onTop")));
    EXPECT_TRUE(d.windows->window(w).on_top);
    ASSERT_TRUE(run_simple_action(d.families(), window_op("onTop")));
    EXPECT_FALSE(d.windows->window(w).on_top);
    ASSERT_TRUE(run_simple_action(d.families(), window_op("minimize")));
    EXPECT_TRUE(d.windows->window(w).minimized);
}

TEST(DesktopWindows, NextMonitorKeepsPlaceAndSizeRelativeToTheWorkArea) {
    FakeDesktop d;
    // Listed out of order: the action sorts them left to right.
    d.windows->set_work_areas({{1920, 0, 4480, 1440}, {0, 0, 1920, 1080}, {4480, 0, 5760, 1024}});
    const auto w = d.windows->add("Editor", 7, {0, 0, 960, 1080});
    ASSERT_TRUE(run_simple_action(d.families(), window_op("nextMonitor")));
    // The window filled the left half of a 1920 wide area. On the next one, 2560 wide, half is
    // 1280, so it spans 1920 to 3200 and takes the full height of 1440.
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{1920, 0, 3200, 1440}));
    ASSERT_TRUE(run_simple_action(d.families(), window_op("nextMonitor")));
    // Half of 1280 is 640, so the right edge is 4480 + 640 = 5120.
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{4480, 0, 5120, 1024}));
    // From the rightmost monitor back to the leftmost, maximized there too.
    d.windows->maximize(w);
    ASSERT_TRUE(run_simple_action(d.families(), window_op("nextMonitor")));
    EXPECT_TRUE(d.windows->window(w).maximized);
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{0, 0, 1920, 1080}));
    // Restoring shows that the frame under the maximized state moved as well: 640 of 1280 became
    // 960 of 1920. Had the window just been maximized on the new monitor, it would restore to its
    // old place on the right.
    d.windows->restore(w);
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{0, 0, 960, 1080}));
}

TEST(DesktopWindows, NextMonitorWithOneMonitorStaysAndMaximizesAgain) {
    FakeDesktop d;
    const auto w = d.windows->add("Editor", 7, {100, 100, 700, 500});
    d.windows->maximize(w);
    ASSERT_TRUE(run_simple_action(d.families(), window_op("nextMonitor")));
    EXPECT_TRUE(d.windows->window(w).maximized);
    // With one monitor the next is the same one. The normal frame must come through unchanged, not
    // be replaced by the maximized one.
    d.windows->restore(w);
    EXPECT_EQ(d.windows->window(w).frame, (ScreenRect{100, 100, 700, 500}));
}

TEST(DesktopWindows, FailsWithoutAProgramWindowInFrontOrWhenTheMoveIsRefused) {
    FakeDesktop d;
    auto none = run_simple_action(d.families(), window_op("snapLeft"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No window is in front");
    // A window is in front now, but it doesn't count as a program's, so the answer is the same as
    // with no window.
    d.windows->add("", 0, {0, 0, 10, 10}, false);
    EXPECT_EQ(run_simple_action(d.families(), window_op("maximize")).error(), "No window is in front");
    d.windows->add("Editor", 7, {0, 0, 10, 10});
    d.windows->refuse_moves("BadMatch (invalid parameter attributes)");
    // Placing a window and changing its on-top state are different requests, yet a refusal of
    // either is reported in the same sentence, with the window manager's reason in brackets.
    for (const char* op : {"snapRight", "onTop"}) {
        auto refused = run_simple_action(d.families(), window_op(op));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "The window manager wouldn't move it (BadMatch (invalid parameter attributes))");
    }
}

// ---- programs -------------------------------------------------------------------------

TEST(DesktopPrograms, OnlyHttpAndHttpsAddressesOpen) {
    // The address is handed on as written; the space isn't encoded.
    for (const char* url : {"https://example.org/a b", "http://example.org"}) {
        FakeDesktop d;
        ASSERT_TRUE(run_simple_action(d.families(), Action::Website{url}));
        EXPECT_EQ(d.opener->requests(), (std::vector<platform::FakeOpener::Request>{{url, {}, false}}));
    }
    // The check is on the scheme as spelled, so even HTTPS in capitals is refused. The opener must
    // not be asked at all in these cases.
    for (const char* url :
         {"HTTPS://example.org", "file:///etc/passwd", "example.org", "javascript:alert(1)"}) {
        FakeDesktop d;
        auto run = run_simple_action(d.families(), Action::Website{url});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), fmt::format("{} isn't a web address", url));
        EXPECT_TRUE(d.opener->requests().empty());
    }
}

TEST(DesktopPrograms, ArgumentsAreSplitByOurOwnRules) {
    // Both kinds of quotes group words, a backslash keeps the next space or quote, and "" gives an
    // empty argument. Nothing is expanded or run: $HOME, ~, backquotes, ; and | stay plain text.
    // An unclosed quote reaches to the end of the text.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"  -a   b ", {"-a", "b"}},
        {R"(--name "two words" 'single $HOME' x\ y)", {"--name", "two words", "single $HOME", "x y"}},
        {R"("say \"hi\"" "" ;rm -rf ~ `id` $(id) | &&)",
         {"say \"hi\"", "", ";rm", "-rf", "~", "`id`", "$(id)", "|", "&&"}},
        {R"(unclosed "quote here)", {"unclosed", "quote here"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(split_arguments(text), words) << text;
}

TEST(DesktopPrograms, AppStartsAProgramFileWithSplitArgumentsAndAHomeRelativePath) {
    FakeDesktop d;
    // Marks this path as a program file, which decides that the app action starts it instead of
    // handing it to the opener.
    d.control->add_program("/home/ada/bin/tool");
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"app","path":"~/bin/tool","args":"--open \"my file\""})")));
    EXPECT_EQ(
        d.processes->started(),
        (std::vector<platform::ProgramStart>{{"/home/ada/bin/tool", {"--open", "my file"}, std::nullopt}}));
    // A file that isn't a program opens with the desktop's handler; an entry launches.
    ASSERT_TRUE(run_simple_action(d.families(), action(R"({"type":"app","path":"~/notes.txt"})")));
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"app","path":"org.gnome.Calculator.desktop","args":"a b"})")));
    // A lone ~ is the home folder itself.
    ASSERT_TRUE(run_simple_action(d.families(), action(R"({"type":"open","path":"~"})")));
    EXPECT_EQ(d.opener->requests(),
              (std::vector<platform::FakeOpener::Request>{{"/home/ada/notes.txt", {}, false},
                                                          {"org.gnome.Calculator.desktop", {"a", "b"}, true},
                                                          {"/home/ada", {}, false}}));
}

TEST(DesktopPrograms, AppOfABareNameStartsItFromThePath) {
    FakeDesktop d;
    d.processes->put_on_path("gnome-calculator", "/usr/bin/gnome-calculator");
    ASSERT_TRUE(run_simple_action(d.families(), action(R"({"type":"app","path":"gnome-calculator"})")));
    EXPECT_EQ(d.processes->started(),
              (std::vector<platform::ProgramStart>{{"/usr/bin/gnome-calculator", {}, std::nullopt}}));
    // A bare name that isn't on the path is an error that names it as the action gave it.
    auto missing = run_simple_action(d.families(), action(R"({"type":"app","path":"gnome-text-editor"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't open gnome-text-editor: program not found");
}

TEST(DesktopPrograms, AppWithFocusBringsARunningWindowForwardUnlessArgumentsAreGiven) {
    FakeDesktop d;
    d.control->add_program("/usr/bin/editor");
    // Windows are found through their process: the window belongs to 41, and 41 runs this file.
    // The second window belongs to 42, which has no such file, and takes the front so that the
    // change can be seen.
    d.control->set_image(41, "/usr/bin/editor");
    const auto editor = d.windows->add("Notes", 41, {0, 0, 10, 10});
    d.windows->add("Other", 42, {0, 0, 10, 10});
    d.windows->minimize(editor);
    // Arguments of nothing but spaces count as none, so the running window is brought forward and
    // restored from minimized instead of a second copy being started.
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"app","path":"/usr/bin/editor","args":"   ","focus":true})")));
    EXPECT_EQ(d.windows->foreground(), editor);
    EXPECT_FALSE(d.windows->window(editor).minimized);
    EXPECT_TRUE(d.processes->started().empty());
    // Real arguments must reach a program, so a new one is started although focus is set and a
    // window exists.
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"app","path":"/usr/bin/editor","args":"x","focus":true})")));
    EXPECT_EQ(d.processes->started().size(), 1u);

    // An installed application's entry finds the windows of the program it starts.
    d.windows->set_foreground(std::nullopt);
    d.opener->set_entry_program("org.example.Editor.desktop", "/usr/bin/editor");
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"app","path":"org.example.Editor.desktop","focus":true})")));
    EXPECT_EQ(d.windows->foreground(), editor);
    EXPECT_TRUE(d.opener->requests().empty());
}

TEST(DesktopPrograms, RunStartsTheCommandDirectlyOrSaysWhyNot) {
    FakeDesktop d;
    d.processes->put_on_path("git", "/usr/bin/git");
    ASSERT_TRUE(run_simple_action(
        d.families(), action(R"({"type":"run","command":"git","args":["log","; rm -rf /"],"cwd":"~/src"})")));
    // The arguments arrive one for one, so "; rm -rf /" stays a single argument to git and no
    // shell reads it. The working folder has its ~ expanded.
    EXPECT_EQ(d.processes->started(),
              (std::vector<platform::ProgramStart>{
                  {"/usr/bin/git", {"log", "; rm -rf /"}, std::filesystem::path("/home/ada/src")}}));
    auto missing = run_simple_action(d.families(), action(R"({"type":"run","command":"nosuch"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "nosuch: program not found");
    d.processes->fail_starts("Permission denied");
    auto refused = run_simple_action(d.families(), action(R"({"type":"run","command":"/opt/x"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "/opt/x: Permission denied");
}

TEST(DesktopPrograms, KillClosesEveryProcessOfTheProgramName) {
    // Surrounding spaces, case, an .exe ending and the folder are all ignored: the four spellings
    // reduce to notepad. The folder needn't match the running program's either.
    for (const char* program : {"notepad.exe", "  Notepad ", "NOTEPAD.EXE", "/opt/elsewhere/notepad"}) {
        FakeDesktop d;
        d.processes->set_running({{10, "notepad"}, {11, "bash"}, {12, "notepad"}});
        Action kill = Action::Kill{program, false};
        auto run = run_simple_action(d.families(), kill);
        ASSERT_TRUE(run) << program << ": " << run.error();
        EXPECT_EQ(d.control->terminated(), (std::vector<std::uint32_t>{10, 12})) << program;
    }
}

TEST(DesktopPrograms, KillFailuresNameTheProgramFile) {
    struct Case {
        const char* program;
        bool restart;
        std::function<void(FakeDesktop&)> setup;
        std::string error;
    };
    // Messages give the file name without its folder. With restart and a bare name, a program that
    // isn't running has no image to take a path from, hence the longer message.
    const Case cases[] = {
        {"/usr/bin/gedit", false, [](FakeDesktop&) {}, "gedit isn't running"},
        {"gedit", true, [](FakeDesktop&) {},
         "gedit isn't running, so there's no telling where it is; pick its program file instead"},
        {"gedit", false, [](FakeDesktop& d) { d.control->refuse_close(5); },
         "Corvanel isn't allowed to close gedit; it may run as another user"},
        {"gedit", false, [](FakeDesktop& d) { d.control->never_ends(5); }, "gedit didn't close"},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        // The process is set running unless the expected message contains "running". A new case
        // with that word in its error starts with no processes, whatever its setup assumes.
        if (std::string_view(c.error).find("running") == std::string_view::npos)
            d.processes->set_running({{5, "gedit"}});
        c.setup(d);
        auto run = run_simple_action(d.families(), Action::Kill{c.program, c.restart});
        ASSERT_FALSE(run) << c.program;
        EXPECT_EQ(run.error(), c.error);
    }
}

TEST(DesktopPrograms, KillRestartsFromTheRunningImageOrTheGivenPath) {
    FakeDesktop d;
    d.processes->set_running({{5, "gedit"}, {6, "gedit"}});
    // Process 6 alone has a known image, so the path for the restart has to come from it.
    d.control->set_image(6, "/usr/bin/gedit");
    d.control->add_program("/usr/bin/gedit");
    d.control->ended(5);  // gone before it was reached: left alone, not an error
    ASSERT_TRUE(run_simple_action(d.families(), Action::Kill{"gedit", true}));
    EXPECT_EQ(d.control->terminated(), (std::vector<std::uint32_t>{6}));
    // Two processes had the name, but the program is started once.
    EXPECT_EQ(d.processes->started(),
              (std::vector<platform::ProgramStart>{{"/usr/bin/gedit", {}, std::nullopt}}));

    // Nothing is running here, yet the restart succeeds because the action gives a path. A bare
    // name in the same situation fails, as in the test above.
    FakeDesktop idle;
    idle.control->add_program("/home/ada/bin/gedit");
    ASSERT_TRUE(run_simple_action(idle.families(), Action::Kill{"~/bin/gedit", true}));
    EXPECT_EQ(idle.processes->started(),
              (std::vector<platform::ProgramStart>{{"/home/ada/bin/gedit", {}, std::nullopt}}));
}

}  // namespace
}  // namespace corvanel::actions
