// Connections to the X server made at once on many threads, the ways the program makes
// them (through x11_display.h, and the idle time's own xcb connection), each round in a
// fresh process whose first connections they are, started as the program starts: under
// the sanitizers, no thread touches memory another freed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "platform/session/session_state.h"
#include "platform/x11/x11_display.h"
#include "xvfb.h"

namespace corvanel::testing {
namespace {

[[maybe_unused]] const auto* const kXvfb = use_xvfb();

// One round, in the child: 16 threads connect at once, half through x11_display.h and half
// as the idle time does. Ends the process: 0 when every connection was made.
[[noreturn]] void connect_at_once() {
    // A session started without XAUTHORITY (as startx leaves it), set up before any thread
    // as the program's start-up does.
    ::unsetenv("XAUTHORITY");
    platform::x11::name_authority_file();
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
                if (platform::x11::open_display()) ++made;
            } else if (platform::make_x11_idle_time_source()->idle_ms()) {
                ++made;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ::_exit(made == kThreads ? 0 : 3);
}

TEST(X11ConnectRace, ManyThreadsConnectingAtOnceTouchNothingFreed) {
    // The unsafe part of a connection's set-up is made once per process, by its first
    // connections: each round is a process of its own, forked before this one connects.
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) connect_at_once();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round
                                          << (WEXITSTATUS(status) == 3 ? ": a connection wasn't made"
                                                                       : ": the sanitizers found a fault");
    }
}

}  // namespace
}  // namespace corvanel::testing
