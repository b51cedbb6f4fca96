// Keystrokes, typed text, the clipboard and the recorder against a real X server, seen
// and driven by real X clients.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "actions/desktop.h"
#include "actions/desktop_families.h"
#include "actions/executor.h"
#include "actions/recorder.h"
#include "base/channel.h"
#include "core/shared.h"
#include "holding_x_proxy.h"
#include "json/reader.h"
#include "log/log.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/input.h"
#include "platform/desktop/input_watch.h"
#include "platform/desktop/windows.h"
#include "platform/x11/x11_display.h"
#include "profiles/log_text.h"
#include "profiles/profile_json.h"
#include "silent_x_server.h"
#include "log_reading.h"
#include "temp_dir.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
// clang-format off
#include <X11/keysym.h>
#include <fcntl.h>
#include "x11_probe.h"
// clang-format on

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kXvfb = use_xvfb();

TEST(InputSession, AClientSeesTheInjectedChord) {
    ProbeWindow probe("chord probe");
    ASSERT_TRUE(probe.ok());
    probe.focus();
    auto input = platform::make_x11_input();
    ASSERT_TRUE(actions::send_key_chord(*input, {0x11, 0x10, 0x1B}));
    const auto keys = probe.keys(3);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].keysym, static_cast<unsigned long>(XK_Control_L));
    EXPECT_EQ(keys[1].keysym, static_cast<unsigned long>(XK_Shift_L));
    EXPECT_EQ(keys[2].keysym, static_cast<unsigned long>(XK_Escape));
    EXPECT_EQ(keys[2].state & (ControlMask | ShiftMask), static_cast<unsigned>(ControlMask | ShiftMask));
}

TEST(InputSession, AChordCutShortByAKeyWithNoXKeyLeavesNothingDown) {
    auto input = platform::make_x11_input();
    // 0xE2 (the extra key of some keyboards) has no X keysym: the chord stops there.
    EXPECT_FALSE(actions::send_key_chord(*input, {0x11, 0x10, 0xE2}));
    auto display = platform::x11::open_display();
    ASSERT_TRUE(display);
    char down[32] = {};
    XQueryKeymap(display.get(), down);
    for (KeySym sym : {XK_Control_L, XK_Shift_L}) {
        const KeyCode code = XKeysymToKeycode(display.get(), sym);
        ASSERT_NE(code, 0);
        EXPECT_FALSE(down[code / 8] & (1 << (code % 8))) << XKeysymToString(sym) << " is still down";
    }
}

TEST(InputSession, AClientSeesTypedUnicodeTextWhateverTheLayoutLacks) {
    ProbeWindow probe("text probe");
    ASSERT_TRUE(probe.ok());
    probe.focus();
    auto input = platform::make_x11_input();
    const std::u32string want = U"Grüße, ✓ 😀 ok";
    ASSERT_TRUE(actions::type_text(*input, "Grüße, ✓ 😀 ok"));
    const auto keys = probe.keys(want.size());
    std::u32string typed;
    for (const auto& key : keys) typed += keysym_char(key.keysym);
    EXPECT_EQ(typed, want);
}

// The X server goes away between two presses of a Text, Hotkey or mouse key: the first
// press after it, which finds the connection broken, typed nothing and says so, as the next
// one does, which finds no server at all.
TEST(InputSession, NothingCountsAsSentOnceTheXServerIsGone) {
    const std::string blocked = "The keystrokes didn't go through; Corvanel needs an X11 session to send them";
    const std::vector<std::pair<std::string, profiles::Action>> keys = {
        {"text", profiles::Action::Text{"abc"}},
        {"hotkey", profiles::Action::Hotkey{{{"Ctrl", "C"}}}},
        {"click", profiles::Action::Click{10, 10, profiles::MouseButton::Left}},
    };
    const std::string shared_display = std::getenv("DISPLAY");
    for (const auto& [name, action] : keys) {
        SCOPED_TRACE(name);
        std::string error;
        auto server = PrivateXServer::start(error);
        ASSERT_TRUE(server) << error;
        ::setenv("DISPLAY", server->display().c_str(), 1);
        actions::DesktopServices services;
        services.desktop.input = platform::make_x11_input();
        services.clock =
            std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
        actions::KeysFamily keys_family(services);
        actions::MouseFamily mouse_family(services);
        actions::ActionFamily& family =
            name == "click" ? static_cast<actions::ActionFamily&>(mouse_family) : keys_family;
        const auto before = family.run(action);
        server->end();
        const auto first = family.run(action);
        const auto second = family.run(action);
        ::setenv("DISPLAY", shared_display.c_str(), 1);
        EXPECT_TRUE(before) << before.error();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), blocked);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), blocked);
    }
}

// An X server that is there and refuses the connection (it wants an authorization cookie
// this user hasn't got): a Text or Hotkey key says the display refused it, not that there is
// no X at all.
TEST(InputSession, KeysForADisplayThatRefusesTheConnectionSaySo) {
    SilentXServer refusing(true);
    ASSERT_TRUE(refusing.ok());
    const std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", refusing.display().c_str(), 1);
    actions::DesktopServices services;
    services.desktop.input = platform::make_x11_input();
    services.clock =
        std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
    actions::KeysFamily keys(services);
    const auto typed = keys.run(profiles::Action::Text{"abc"});
    const auto pressed = keys.run(profiles::Action::Hotkey{{{"Ctrl", "C"}}});
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    for (const auto& result : {typed, pressed}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The keystrokes didn't go through; the X display refused the connection");
    }
}

// An X server that takes connections and never answers (a stopped or wedged one): a Text
// key and a Hotkey key on the action worker each give up within the time the server has to
// answer, and say so, as a click and a window key do; the Run key queued behind them runs
// while the server still keeps silent.
TEST(InputSession, KeysForADisplayThatNeverAnswersLetTheActionsBehindThemRun) {
    TempDir logs("input-session-logs");
    log::set_log_folder(logs.path());
    SilentXServer silent;
    ASSERT_TRUE(silent.ok());
    std::vector<profiles::Action> keys;
    for (const char* key : {R"({"type": "text", "text": "abc"})", R"({"type": "hotkey", "chords": [["Ctrl", "C"]]})",
                            R"({"type": "click", "x": 10, "y": 10})", R"({"type": "window", "do": "snapLeft"})",
                            R"({"type": "run", "command": "/usr/bin/backup"})"}) {
        auto parsed = profiles::action_from_value(*json::parse_merged(key));
        ASSERT_TRUE(parsed) << key;
        keys.push_back(std::move(*parsed));
    }
    const std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", silent.display().c_str(), 1);
    auto processes = std::make_shared<platform::FakeProcesses>();
    actions::DesktopServices services;
    services.desktop.input = platform::make_x11_input();
    services.desktop.windows = platform::make_x11_windows();
    services.processes = processes;
    auto [jobs, job_receiver] = base::make_channel<profiles::Action>();
    std::thread worker(actions::action_worker_thread, std::move(job_receiver), actions::desktop_families(services));
    for (auto& key : keys) jobs.send(std::move(key));
    bool ran = false;
    for (int i = 0; i < 1000 && !ran; ++i) {
        ran = !processes->started().empty();
        if (!ran) std::this_thread::sleep_for(10ms);
    }
    silent.hang_up();
    jobs = {};
    worker.join();
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_TRUE(ran) << "the Run key waited for the keys before it";
    std::vector<std::string> lines;
    std::istringstream in(read_log(logs.path() / "corvanel.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ', 11) + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(Text { text: "3 characters" } didn't work: The keystrokes didn't go through; the X )"
                         R"(display didn't answer)",
                         R"(Hotkey { chords: [["Ctrl", "C"]] } didn't work: The keystrokes didn't go through; the )"
                         R"(X display didn't answer)",
                         R"(Click { x: 10, y: 10, button: Left } didn't work: The keystrokes didn't go through; )"
                         R"(the X display didn't answer)",
                         R"(Window { act: SnapLeft } didn't work: The X display didn't answer)",
                         R"(Ran Run { command: "/usr/bin/backup", args: [], cwd: None, hidden: false })",
                     }));
}

// What `work` gives, on a thread of its own, when it comes within 10 s; none while it still
// waits (the thread is left to it, holding what it was given). The thread lives on until
// `linger` is ready, so that no later thread is taken for it.
template <class Work>
auto within_ten_seconds(Work work, std::shared_future<void> linger) -> std::optional<decltype(work())> {
    auto promise = std::make_shared<std::promise<decltype(work())>>();
    auto result = promise->get_future();
    std::thread([promise, work = std::move(work), linger]() mutable {
        promise->set_value(work());
        linger.wait();
    }).detach();
    if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// An X server that stops answering while the program is connected to it (stopped, as a
// debugger or a suspended session leaves it): a key that types and a listing of the windows
// each come back within the time the server has to answer, and say why; once the server
// goes on, the next key types and the windows are listed again, from another thread than
// the one that found the connection cut.
TEST(InputSession, CallsToAServerThatStoppedAnsweringComeBack) {
    std::string error;
    auto server = PrivateXServer::start(error);
    ASSERT_TRUE(server) << error;
    const std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server->display().c_str(), 1);
    actions::DesktopServices services;
    services.desktop.input = platform::make_x11_input();
    services.clock = std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
    auto keys = std::make_shared<actions::KeysFamily>(services);
    auto windows = platform::make_x11_windows();
    const auto type = [keys](std::string text) { return keys->run(profiles::Action::Text{std::move(text)}); };
    const auto before = type("a");
    const auto areas = windows->work_areas();

    std::promise<void> done;
    const auto linger = done.get_future().share();
    server->pause();
    const auto typed = within_ten_seconds([type] { return type("b"); }, linger);
    const auto listed = within_ten_seconds([windows] { return windows->app_windows(); }, linger);
    server->resume();
    const bool silent = windows->display_silent();
    // Until the server has answered a connection again.
    const auto after = within_ten_seconds([type] {
        auto typed = type("c");
        for (int i = 0; i < 500 && !typed; ++i) {
            std::this_thread::sleep_for(10ms);
            typed = type("c");
        }
        return typed;
    }, linger);
    const auto areas_after = within_ten_seconds([windows] { return windows->work_areas(); }, linger);
    done.set_value();
    ::setenv("DISPLAY", shared_display.c_str(), 1);

    ASSERT_TRUE(before) << before.error();
    ASSERT_FALSE(areas.empty());
    ASSERT_TRUE(typed && listed) << "a call waited for the stopped server";
    ASSERT_FALSE(*typed);
    EXPECT_EQ(typed->error(), "The keystrokes didn't go through; the X display didn't answer");
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(silent);
    ASSERT_TRUE(after && areas_after) << "a call waited on the connection another thread found cut";
    EXPECT_TRUE(*after) << after->error();
    EXPECT_EQ(*areas_after, areas);
}

// An X server that stops answering right after it sent the recorder's watch an input: the
// watch's questions about it (the window in front) get their time to be answered, then the
// watch gives the connection up, so stopping the recording comes back.
TEST(InputSession, TheInputWatchGivesUpOnAServerThatStopsAnsweringMidInput) {
    const std::string shared_display = std::getenv("DISPLAY");
    HoldingXProxy proxy(shared_display);
    ASSERT_TRUE(proxy.ok());
    ::setenv("DISPLAY", proxy.display().c_str(), 1);
    std::shared_ptr<platform::InputWatch> watch = platform::make_x11_input_watch();
    const auto started = watch->start([](const platform::WatchedInput&) {});
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_TRUE(started) << started.error();

    proxy.hold_after_next_write();
    ASSERT_EQ(run_program({"xdotool", "key", "a"}).exit_code, 0);
    ASSERT_TRUE(proxy.wait_for_asking_held(10s)) << "the watch asked nothing about the input";
    std::promise<void> done;
    const auto stopped = within_ten_seconds([watch] {
        watch->stop();
        return true;
    }, done.get_future().share());
    done.set_value();
    EXPECT_TRUE(stopped) << "stopping the watch waited for the silent server";
    proxy.hang_up();
}

// An X server that stops answering while the window watch asks it about the window in front
// (here, a look it takes four times a second without a window manager): the watch gives the
// connection up within the time the server has to answer, so it ends when told to.
TEST(InputSession, TheWindowWatchGivesUpOnAServerThatStopsAnswering) {
    const std::string shared_display = std::getenv("DISPLAY");
    HoldingXProxy proxy(shared_display);
    ASSERT_TRUE(proxy.ok());
    auto looks = std::make_shared<std::atomic<int>>(0);
    // The watch connects on its own thread: the display stays the proxy's until it looked.
    ::setenv("DISPLAY", proxy.display().c_str(), 1);
    std::shared_ptr<platform::FrontWindowWatch> watch =
        platform::make_x11_windows()->watch_front([looks] { ++*looks; });
    for (int i = 0; i < 1000 && watch && *looks == 0; ++i) std::this_thread::sleep_for(10ms);
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_TRUE(watch);
    ASSERT_GT(*looks, 0) << "the watch never looked";

    proxy.hold_after_next_write();
    ASSERT_TRUE(proxy.wait_for_asking_held(10s)) << "the watch asked nothing";
    std::promise<void> done;
    const auto ended = within_ten_seconds(
        [watch = std::move(watch)]() mutable {
            watch.reset();
            return true;
        },
        done.get_future().share());
    done.set_value();
    EXPECT_TRUE(ended) << "ending the watch waited for the silent server";
    proxy.hang_up();
}

// The first connection made after the X server couldn't be reached says the display is
// back, once; connections made while it stays there say nothing.
TEST(InputSession, TheDisplayComingBackIsToldOnce) {
    int backs = 0;
    { auto settled = platform::x11::open_display(); }
    platform::x11::report_display_back([&] { ++backs; });
    { auto there = platform::x11::open_display(); }
    EXPECT_EQ(backs, 0);

    std::string error;
    auto server = PrivateXServer::start(error);
    ASSERT_TRUE(server) << error;
    server->end();
    const std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server->display().c_str(), 1);
    EXPECT_FALSE(platform::x11::open_display());
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    EXPECT_EQ(backs, 0);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(platform::x11::open_display());
    EXPECT_EQ(backs, 1);
    platform::x11::report_display_back(nullptr);
}

// The display counts as lost from a connection that broke until one opens again; a server
// that couldn't be reached at all doesn't make it so.
TEST(InputSession, TheDisplayIsLostFromABrokenConnectionUntilOneOpens) {
    const std::string shared_display = std::getenv("DISPLAY");
    std::string error;
    { auto settled = platform::x11::open_display(); }
    EXPECT_FALSE(platform::x11::display_lost());
    auto unreached = PrivateXServer::start(error);
    ASSERT_TRUE(unreached) << error;
    unreached->end();
    ::setenv("DISPLAY", unreached->display().c_str(), 1);
    EXPECT_FALSE(platform::x11::open_display());
    EXPECT_FALSE(platform::x11::display_lost());

    auto server = PrivateXServer::start(error);
    ASSERT_TRUE(server) << error;
    ::setenv("DISPLAY", server->display().c_str(), 1);
    auto display = platform::x11::open_display();
    ASSERT_TRUE(display);
    server->end();
    XSync(display.get(), False);
    EXPECT_TRUE(platform::x11::connection_lost(display.get()));
    EXPECT_TRUE(platform::x11::display_lost());
    EXPECT_FALSE(platform::x11::open_display());
    EXPECT_TRUE(platform::x11::display_lost());
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    EXPECT_TRUE(platform::x11::open_display());
    EXPECT_FALSE(platform::x11::display_lost());
}

TEST(InputSession, OurDisplayConnectionsAreCloseOnExec) {
    auto display = platform::x11::open_display();
    ASSERT_TRUE(display);
    EXPECT_TRUE(::fcntl(ConnectionNumber(display.get()), F_GETFD) & FD_CLOEXEC);
}

// The clipboard's text once xclip's child has taken the clipboard over from `ours`, which
// it does a moment after the command returns (or once a few seconds passed).
tl::expected<std::optional<std::string>, std::string> text_after_takeover(platform::Clipboard& clipboard,
                                                                          const std::string& ours) {
    auto text = clipboard.text();
    for (int i = 0; i < 500 && text && *text == std::optional<std::string>(ours); ++i) {
        std::this_thread::sleep_for(10ms);
        text = clipboard.text();
    }
    return text;
}

TEST(ClipboardSession, RoundTripsWithXclip) {
    auto clipboard = platform::make_x11_clipboard();
    ASSERT_TRUE(clipboard->set_text("Grüße ✓\nsecond line"));
    auto out = run_program({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, "Grüße ✓\nsecond line");

    // xclip leaves a child behind that serves the selection: don't wait for its output.
    auto in = run_program({"xclip", "-i", "-selection", "clipboard", "-loops", "1"}, "from xclip ✓", false);
    EXPECT_EQ(in.exit_code, 0);
    auto text = text_after_takeover(*clipboard, "Grüße ✓\nsecond line");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>("from xclip ✓"));
}

TEST(ClipboardSession, StringTargetsCarryLatin1BothWays) {
    auto clipboard = platform::make_x11_clipboard();
    ASSERT_TRUE(clipboard->set_text("Grüße"));
    EXPECT_EQ(run_program({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).output, "Gr\xFC\xDF" "e");
    ASSERT_TRUE(clipboard->set_text("✓"));  // beyond Latin-1: not offered as STRING
    EXPECT_EQ(run_program({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).output, "");

    // An owner that only speaks STRING.
    run_program({"xclip", "-i", "-selection", "clipboard", "-t", "STRING", "-loops", "1"}, "Gr\xFC\xDF" "e",
                false);
    auto text = text_after_takeover(*clipboard, "✓");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>("Grüße"));
}

// An X server that stops for a while (as a debugger or a suspended session leaves it) while
// the program holds the clipboard: a key reading the clipboard meanwhile says the display
// didn't answer, and once the server goes on, the clipboard still holds the program's text.
TEST(ClipboardSession, TheProgramsTextOutlastsAServerThatStopsForAWhile) {
    std::string error;
    auto server = PrivateXServer::start(error);
    ASSERT_TRUE(server) << error;
    const std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server->display().c_str(), 1);
    std::shared_ptr<platform::Clipboard> clipboard = platform::make_x11_clipboard();
    const auto set = clipboard->set_text("kept through the stop");
    server->pause();
    std::promise<void> done;
    const auto read =
        within_ten_seconds([clipboard] { return clipboard->text(); }, done.get_future().share());
    server->resume();
    const auto pasted = run_program({"xclip", "-o", "-selection", "clipboard"});
    done.set_value();
    ::setenv("DISPLAY", shared_display.c_str(), 1);

    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(read) << "reading the clipboard waited for the stopped server";
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), "The clipboard can't be reached; the X display didn't answer");
    EXPECT_EQ(pasted.output, "kept through the stop");
}

// The program's clipboard owner writes a long text for another program's paste to a server
// that stopped taking what it writes: a key reading the clipboard meanwhile gets the
// program's text and a key setting it says the display didn't answer, neither waiting for the
// owner. Once the server takes the writes again, the paste gets the whole text.
TEST(ClipboardSession, KeysDontWaitForThePasteTheOwnerAnswers) {
    const std::string shared_display = std::getenv("DISPLAY");
    HoldingXProxy proxy(shared_display);
    ASSERT_TRUE(proxy.ok());
    ::setenv("DISPLAY", proxy.display().c_str(), 1);
    std::shared_ptr<platform::Clipboard> clipboard = platform::make_x11_clipboard();
    const std::string long_text(4 << 20, 'x');
    const auto set = clipboard->set_text(long_text);
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_TRUE(set) << set.error();

    proxy.stop_taking_writes();
    auto paste = std::async(std::launch::async, [] {
        return run_program({"xclip", "-o", "-selection", "clipboard"});
    });
    ASSERT_TRUE(proxy.wait_for_writes_left(10s)) << "the owner wrote nothing for the paste";
    std::promise<void> done;
    const auto linger = done.get_future().share();
    const auto read = within_ten_seconds([clipboard] { return clipboard->text(); }, linger);
    const auto replaced = within_ten_seconds([clipboard] { return clipboard->set_text("short"); }, linger);
    proxy.carry_on();
    const auto pasted = paste.get();
    done.set_value();

    ASSERT_TRUE(read && replaced) << "a key waited for the owner's answer to the paste";
    ASSERT_TRUE(*read) << read->error();
    EXPECT_EQ(read->value().value_or("").size(), long_text.size());
    ASSERT_FALSE(*replaced);
    EXPECT_EQ(replaced->error(), "The clipboard can't be reached; the X display didn't answer");
    EXPECT_EQ(pasted.output.size(), long_text.size());
    proxy.hang_up();
}

std::string steps_text(const std::vector<profiles::Action>& steps) {
    std::string out;
    for (const auto& step : steps) out += profiles::action_log_text(step) + "\n";
    return out;
}

struct RecorderSession : ::testing::Test {
    std::shared_ptr<core::Shared> shared = std::make_shared<core::Shared>(
        core::SharedPaths{}, core::SharedSignals{}, core::MainBlock{}, nullptr);
    RecorderSession() { shared->action().desktop.watch = platform::make_x11_input_watch(); }
    ~RecorderSession() override {
        actions::stop_recording();
        actions::record_injected_input(false);
    }
    // Another client injects a chord and a click; gives the steps recorded meanwhile.
    std::vector<profiles::Action> record_xdotool() {
        EXPECT_TRUE(actions::record_start(*shared));
        EXPECT_EQ(run_program({"xdotool", "key", "ctrl+c"}).exit_code, 0);
        EXPECT_EQ(run_program({"xdotool", "mousemove", "40", "30", "click", "3"}).exit_code, 0);
        std::this_thread::sleep_for(500ms);  // the server delivers to the watch in its own time
        // The pause between the two programs depends on the machine's load: leave waits out.
        auto steps = actions::stop_recording();
        std::erase_if(steps,
                      [](const auto& step) { return std::holds_alternative<profiles::Action::Wait>(step); });
        return steps;
    }
};

TEST_F(RecorderSession, TurnsAnotherClientsInputIntoSteps) {
    // Everything a headless server gets is injected through XTEST; let it through here.
    actions::record_injected_input(true);
    const auto steps = record_xdotool();
    ASSERT_EQ(steps.size(), 2u) << steps_text(steps);
    EXPECT_EQ(steps[0], profiles::Action(profiles::Action::Hotkey{{{"Ctrl", "C"}}}));
    EXPECT_EQ(steps[1], profiles::Action(profiles::Action::Click{40, 30, profiles::MouseButton::Right}));
}

TEST_F(RecorderSession, ShrugsOffAMalformedActiveWindowHint) {
    // Any client may write the root window's hints, in any format.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const unsigned char one_byte = 1;
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 8, PropModeReplace, &one_byte, 1);
    XSync(d, False);
    actions::record_injected_input(true);
    const auto steps = record_xdotool();
    XDeleteProperty(d, DefaultRootWindow(d), active);
    XCloseDisplay(d);
    EXPECT_EQ(steps.size(), 2u) << steps_text(steps);
}

TEST_F(RecorderSession, LeavesInjectedInputOut) {
    EXPECT_TRUE(record_xdotool().empty());
}

}  // namespace
}  // namespace corvanel::testing
