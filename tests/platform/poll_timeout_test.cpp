// The poll() time-out on the way to a deadline: never 0 while time is left (a wait at 0 ms
// would spin until the deadline), never past the cap, never overflowing an int.
#include <gtest/gtest.h>

#include <climits>

#include "platform/base/poll_timeout.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

TEST(PollTimeout, RoundsUpClampsAndEndsAtTheDeadline) {
    struct Case {
        std::chrono::nanoseconds left;
        std::chrono::milliseconds cap;
        int expected;
    };
    const Case cases[] = {
        {0ns, 50ms, 0},                                            // the deadline is here
        {-3s, 50ms, 0},                                            // long gone
        {1ns, 50ms, 1},                                            // time left: never 0
        {999'999ns, 50ms, 1},
        {1ms, 50ms, 1},
        {1ms + 1ns, 50ms, 2},
        {50ms, 50ms, 50},
        {5s, 50ms, 50},                                            // the cap
        {std::chrono::hours(24 * 365), std::chrono::milliseconds::max(), INT_MAX},
        {std::chrono::nanoseconds::max(), 1'000'000ms, 1'000'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(poll_timeout_ms(c.left, c.cap), c.expected) << c.left.count() << " ns, cap " << c.cap.count();
}

TEST(PollTimeout, CountsFromNowToADeadline) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(poll_timeout_ms(now - 1ms, 50ms), 0);
    EXPECT_EQ(poll_timeout_ms(now + 1h, 50ms), 50);
}

}  // namespace
}  // namespace corvanel::platform
