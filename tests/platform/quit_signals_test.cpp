// A process of its own: taking the quit signals blocks them for the whole test program.
#include "platform/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace corvanel::platform {
namespace {

TEST(QuitSignals, ASignalThatArrivedBeforeTheWaitIsNotLost) {
    auto quit = take_quit_signals();
    ASSERT_TRUE(quit) << quit.error();
    ASSERT_EQ(::raise(SIGINT), 0);  // blocked: it waits on the descriptor, the process goes on
    EXPECT_EQ((*quit)->wait(), "SIGINT");
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ((*quit)->wait(), "SIGTERM");
}

}  // namespace
}  // namespace corvanel::platform
