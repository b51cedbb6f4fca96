// The named pool: its threads carry its name, and a join lets the posted jobs finish and
// the threads end, as `asio::thread_pool`'s does.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "platform/base/thread_pool.h"

namespace corvanel::platform {
namespace {

TEST(NamedThreadPool, JoinWithoutStopRunsThePostedJobsOnNamedThreadsAndEnds) {
    NamedThreadPool pool(2, "a pool named too long");
    std::atomic<int> done{0};
    std::string seen;
    for (int i = 0; i < 8; ++i) {
        boost::asio::post(pool.get_executor(), [&done, &seen, i] {
            if (i == 0) {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                seen = name;
            }
            ++done;
        });
    }
    auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
    if (joined.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        pool.stop();  // lets the join end, so the test can report
        joined.wait();
        FAIL() << "the join waited on threads kept running with nothing to do";
    }
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(seen, "a pool named to");
}

// The address space this process maps now, in bytes (0 when unknown).
std::size_t mapped_now() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key) {
        if (key == "VmSize:" && status >> kib) return kib * 1024;
    }
    return 0;
}

// In a child: a pool of more threads than the address space left has room for.
[[noreturn]] void start_more_threads_than_room() {
    // Room for a few thread stacks only, so the system refuses one of the threads.
    rlimit room{};
    const std::size_t mapped = mapped_now();
    if (mapped == 0 || getrlimit(RLIMIT_AS, &room) != 0) _exit(3);
    room.rlim_cur = std::min<rlim_t>(mapped + 64 * 1024 * 1024, room.rlim_max);
    if (setrlimit(RLIMIT_AS, &room) != 0) _exit(3);
    try {
        NamedThreadPool pool(256, "refused");
    } catch (const std::system_error&) {
        _exit(0);
    }
    _exit(2);  // every thread started: the limit did not hold
}

TEST(NamedThreadPool, AThreadTheSystemWontStartIsReportedWithTheOthersEnded) {
    EXPECT_EXIT(start_more_threads_than_room(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvanel::platform
