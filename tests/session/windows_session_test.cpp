// Window actions under a real window manager (openbox) on two XRandR monitors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "actions/desktop.h"
#include "platform/desktop/windows.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include "x11_probe.h"
// clang-format on

namespace corvanel::testing {
namespace {

using platform::ScreenRect;
using profiles::Action;
using profiles::WindowOp;

[[maybe_unused]] const auto* const kXvfb = use_xvfb({"3840x1080x24", true});

// Splits the screen into two monitors side by side, 1920 pixels each. The left one takes
// over the server's one output, which ends the monitor the server made for it.
void two_monitors(Display* d) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    ASSERT_TRUE(resources && resources->noutput > 0);
    RROutput output = resources->outputs[0];
    const char* names[] = {"LEFT", "RIGHT"};
    for (int i = 0; i < 2; ++i) {
        XRRMonitorInfo monitor{};
        monitor.name = XInternAtom(d, names[i], False);
        monitor.primary = i == 0;
        monitor.x = 1920 * i;
        monitor.width = 1920;
        monitor.height = 1080;
        monitor.mwidth = 508;
        monitor.mheight = 286;
        monitor.noutput = i == 0 ? 1 : 0;
        monitor.outputs = i == 0 ? &output : nullptr;
        XRRSetMonitor(d, root, &monitor);
    }
    XRRFreeScreenResources(resources);
    XSync(d, False);
}

// Whether the window's frame comes to `wanted` within 2 s: an action returns once the window
// manager has taken the request, and on a busy machine the manager may place the frame a
// moment later.
::testing::AssertionResult frame_settles_at(platform::Windows& windows, platform::WindowId id,
                                            const ScreenRect& wanted) {
    auto frame = windows.frame(id);
    for (int i = 0; i < 200 && frame != wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frame = windows.frame(id);
    }
    if (frame == wanted) return ::testing::AssertionSuccess();
    if (!frame) return ::testing::AssertionFailure() << "the window has no frame";
    return ::testing::AssertionFailure() << "the frame stays at " << frame->left << ", " << frame->top << " to "
                                         << frame->right << ", " << frame->bottom;
}

TEST(WindowsSession, SnapsMaximizesAndMovesToTheNextMonitor) {
    ProbeWindow probe("Window probe", 500, 400);
    ASSERT_TRUE(probe.ok());
    two_monitors(probe.display());
    auto windows = platform::make_x11_windows();
    const auto id = static_cast<platform::WindowId>(probe.window());
    ASSERT_TRUE(bring_to_front(*windows, id));
    ASSERT_EQ(windows->work_areas().size(), 2u);

    platform::Desktop desktop;
    desktop.windows = windows;
    const auto families = actions::desktop_families({desktop, nullptr, nullptr, nullptr});
    auto run = [&](WindowOp op) { return actions::run_simple_action(families, Action::Window{op}); };

    ASSERT_TRUE(run(WindowOp::SnapLeft));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{0, 0, 960, 1080}));

    ASSERT_TRUE(run(WindowOp::Maximize));
    EXPECT_TRUE(windows->is_maximized(id));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{0, 0, 1920, 1080}));
    ASSERT_TRUE(run(WindowOp::Maximize));
    EXPECT_FALSE(windows->is_maximized(id));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{0, 0, 960, 1080}));

    ASSERT_TRUE(run(WindowOp::NextMonitor));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{1920, 0, 2880, 1080}));
    ASSERT_TRUE(run(WindowOp::SnapRight));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{2880, 0, 3840, 1080}));
    ASSERT_TRUE(run(WindowOp::NextMonitor));
    EXPECT_TRUE(frame_settles_at(*windows, id, ScreenRect{960, 0, 1920, 1080}));

    ASSERT_TRUE(run(WindowOp::OnTop));
    EXPECT_TRUE(windows->is_on_top(id));
    ASSERT_TRUE(run(WindowOp::OnTop));
    EXPECT_FALSE(windows->is_on_top(id));
}

TEST(WindowsSession, NoWindowIsInFrontWhileEveryWindowIsMinimized) {
    ProbeWindow probe("Minimized probe", 300, 200);
    ASSERT_TRUE(probe.ok());
    auto windows = platform::make_x11_windows();
    const auto id = static_cast<platform::WindowId>(probe.window());
    ASSERT_TRUE(bring_to_front(*windows, id));
    windows->minimize(id);
    ASSERT_TRUE(windows->is_minimized(id));
    for (int i = 0; i < 200 && windows->foreground() == id; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The focus now rests on a window of the window manager's, which is nobody's program.
    platform::Desktop desktop;
    desktop.windows = windows;
    const auto families = actions::desktop_families({desktop, nullptr, nullptr, nullptr});
    for (const auto op : {WindowOp::SnapLeft, WindowOp::Maximize, WindowOp::OnTop}) {
        const auto ran = actions::run_simple_action(families, Action::Window{op});
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), "No window is in front");
    }
    EXPECT_TRUE(windows->is_minimized(id));
}

TEST(WindowsSession, TheDesktopDocksAndTheWindowManagersWindowsAreNobodysProgram) {
    ProbeWindow plain("Plain probe", 300, 200);
    ASSERT_TRUE(plain.ok());
    ProbeWindow unmanaged("Unmanaged probe", 300, 200, nullptr, true);
    const Window child = XCreateSimpleWindow(plain.display(), plain.window(), 10, 10, 50, 50, 0, 0, 0);
    XStoreName(plain.display(), child, "Child probe");
    XMapWindow(plain.display(), child);
    XSync(plain.display(), False);
    auto windows = platform::make_x11_windows();
    EXPECT_TRUE(windows->is_app_window(static_cast<platform::WindowId>(plain.window())));
    EXPECT_FALSE(windows->is_app_window(static_cast<platform::WindowId>(unmanaged.window())));
    // Not on the window manager's client list.
    EXPECT_FALSE(windows->is_app_window(static_cast<platform::WindowId>(child)));

    platform::Desktop desktop;
    desktop.windows = windows;
    const auto families = actions::desktop_families({desktop, nullptr, nullptr, nullptr});
    for (const char* type : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"}) {
        SCOPED_TRACE(type);
        ProbeWindow probe("Typed probe", 300, 200, type);
        ASSERT_TRUE(probe.ok());
        const auto id = static_cast<platform::WindowId>(probe.window());
        EXPECT_FALSE(windows->is_app_window(id));
        // In front as far as the window manager is concerned, yet no program's window.
        ASSERT_TRUE(bring_to_front(*windows, id));
        const auto before = windows->frame(id);
        for (const auto op : {WindowOp::SnapLeft, WindowOp::Maximize, WindowOp::OnTop}) {
            const auto ran = actions::run_simple_action(families, Action::Window{op});
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), "No window is in front");
        }
        EXPECT_EQ(windows->frame(id), before);
    }
}

}  // namespace
}  // namespace corvanel::testing
