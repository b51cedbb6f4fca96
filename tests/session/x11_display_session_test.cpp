// Connections through x11_display.h against a real X server and one that never answers:
// what one thread's connection waits for holds up no other thread's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/x11/x11_display.h"
#include "silent_x_server.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kXvfb = use_xvfb();

// A thread opening a connection to a server that takes it and never answers (a stopped or
// wedged one) waits for it alone: another thread closes its own connection meanwhile, one
// that used an extension, whose bookkeeping Xlib keeps under a lock of the whole process.
// Once the server hangs up, the opening gives no connection.
TEST(X11Display, OpeningToAServerThatNeverAnswersHoldsUpNoOtherClose) {
    auto own = platform::x11::open_display();
    ASSERT_TRUE(own);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(own.get(), &event_base, &error_base, &major, &minor));

    SilentXServer silent;
    ASSERT_TRUE(silent.ok());
    const std::string ours = std::getenv("DISPLAY");
    ::setenv("DISPLAY", silent.display().c_str(), 1);
    auto opening = std::async(std::launch::async, [] { return platform::x11::open_display(); });
    for (int i = 0; i < 500 && silent.taken() == 0; ++i) std::this_thread::sleep_for(10ms);
    ::setenv("DISPLAY", ours.c_str(), 1);
    ASSERT_EQ(silent.taken(), 1);
    ASSERT_EQ(opening.wait_for(200ms), std::future_status::timeout);

    auto closing = std::async(std::launch::async, [&] { own.reset(); });
    const bool closed = closing.wait_for(5s) == std::future_status::ready;
    silent.hang_up();
    EXPECT_TRUE(closed) << "closing waited on the connection being opened";
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(opening.get());
    closing.wait();

    // The real server is reached as before.
    EXPECT_TRUE(platform::x11::open_display());
}

}  // namespace
}  // namespace corvanel::testing
