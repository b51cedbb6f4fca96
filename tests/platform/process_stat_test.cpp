// A process's state and processor time, read from its /proc stat line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/process/process_stat.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessStat, ReadsTheStateTimeAndAddressSpaceWhateverTheName) {
    // utime 150 and stime 50 ticks at 100 a second, vsize 1000 bytes; a name with spaces and
    // brackets.
    const auto stat = parse_process_stat(
        "4242 (a) b (c) T 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 1 0 12345 1000 10\n", 100);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'T');
    EXPECT_TRUE(stat->stopped());
    EXPECT_EQ(stat->cpu, 2s);
    EXPECT_EQ(stat->address_space, 1000u);

    for (const char* broken : {"", "4242 (name", "4242 (name) S 1 2 3", "4242 (name) S 1 2 3 4 5 6 7 8 9 10 x 0",
                               "4242 (name) S 1 2 3 4 5 6 7 8 9 10 0 0 0 0 0 0 0 0 12345",
                               "4242 (name) S 1 2 3 4 5 6 7 8 9 10 0 0 0 0 0 0 0 0 12345 -1 0"}) {
        EXPECT_FALSE(parse_process_stat(broken, 100)) << broken;
    }

    // This process runs. A quick start may not have had a whole clock tick yet, so it spins
    // until its own stat shows one (a tick is 10 ms at most; the limit is for a machine
    // that hardly gives it the processor).
    std::optional<ProcessStat> own;
    volatile std::uint64_t spins = 0;
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         (own = process_stat(::getpid())) && own->cpu == 0ns && std::chrono::steady_clock::now() < give_up;) {
        for (int i = 0; i < 100000; ++i) spins = spins + 1;
    }
    ASSERT_TRUE(own);
    EXPECT_EQ(own->state, 'R');
    EXPECT_GT(own->cpu, 0ns);
    EXPECT_GT(own->address_space, 0u);
}

}  // namespace
}  // namespace corvanel::platform
