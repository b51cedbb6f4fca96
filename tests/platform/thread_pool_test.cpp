// The named pool: its threads carry its name, and a join lets the posted jobs finish and
// the threads end, as `asio::thread_pool`'s does.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>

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

}  // namespace
}  // namespace corvanel::platform
