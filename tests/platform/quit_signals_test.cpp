// A process of its own: taking the quit signals installs handlers for the whole test program.
#include "platform/base/quit_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace corvanel::platform {
namespace {

TEST(QuitSignals, RequestsAreKeptUntilWaitedForWhicheverThreadTakesThem) {
    // A thread that exists before the signals are taken, with nothing blocked, as the
    // threads libraries start before the program's own code runs.
    std::promise<void> go;
    auto released = go.get_future().share();
    std::thread early([released] { released.wait(); });

    auto quit = take_quit_signals();
    ASSERT_TRUE(quit) << quit.error();

    ASSERT_EQ(::raise(SIGINT), 0);  // the process goes on; the request waits for wait()
    EXPECT_EQ((*quit)->wait(), "SIGINT");
    ASSERT_EQ(::pthread_kill(early.native_handle(), SIGTERM), 0);
    EXPECT_EQ((*quit)->wait(), "SIGTERM");

    // Two requests before anyone waits: both are kept, in order; a later taker shares them.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    auto again = take_quit_signals();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->wait(), "SIGTERM");
    EXPECT_EQ((*quit)->wait(), "SIGINT");
    // Each request was given once: none is left to give.
    EXPECT_EQ((*quit)->wait_for(std::chrono::milliseconds(50)), std::nullopt);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ((*quit)->wait_for(std::chrono::milliseconds(0)), "SIGTERM");
    // A hang-up (the terminal or the session went away) is a request like the others.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ((*quit)->wait(), "SIGHUP");

    go.set_value();
    early.join();
}

// A program started with the hang-up ignored (nohup) was meant to outlive its terminal:
// SIGHUP stays ignored, while the other requests are still taken. In a fresh process of its
// own, which takes the signals for the first time.
TEST(QuitSignals, AHangUpIgnoredByWhoeverStartedTheProgramStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            auto quit = take_quit_signals();
            if (!quit) std::_Exit(2);
            ::raise(SIGHUP);
            if ((*quit)->wait_for(std::chrono::milliseconds(100)) != std::nullopt) std::_Exit(3);
            ::raise(SIGTERM);
            std::_Exit((*quit)->wait() == "SIGTERM" ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvanel::platform
