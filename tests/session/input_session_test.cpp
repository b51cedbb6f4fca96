// Keystrokes, typed text, the clipboard and the recorder against a real X server, seen
// and driven by real X clients.
#include <gtest/gtest.h>

#include <thread>

#include "actions/desktop.h"
#include "actions/desktop_families.h"
#include "actions/recorder.h"
#include "core/shared.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/input.h"
#include "platform/desktop/input_watch.h"
#include "platform/x11/x11_display.h"
#include "profiles/log_text.h"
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
