#include "base/keyed_locks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::base {
namespace {

TEST(KeyedLocks, OneKeyAtATimeAndNeverAWaitOnAnotherKey) {
    KeyedLocks locks;
    std::vector<std::string> order;
    std::optional<KeyedLocks::Hold> a(locks.hold("a"));
    {
        // Every other key is free while "a" is held, on this very thread.
        std::vector<KeyedLocks::Hold> others;
        for (int i = 0; i < 100; ++i) others.push_back(locks.hold("b" + std::to_string(i)));
        EXPECT_EQ(locks.entries(), 101u);
    }
    std::thread second([&] {
        const auto held = locks.hold("a");
        order.push_back("second holds a");
    });
    order.push_back("first lets a go");
    a.reset();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first lets a go", "second holds a"}));
}

TEST(KeyedLocks, AKeyNoOneHoldsOrWaitsForKeepsNoEntry) {
    KeyedLocks locks;
    for (int i = 0; i < 1000; ++i) (void)locks.hold("file " + std::to_string(i));
    EXPECT_EQ(locks.entries(), 0u);

    // Nor once a holder and one waiting for the same key have both let go.
    std::optional<KeyedLocks::Hold> first(locks.hold("a"));
    std::thread waiter([&] { (void)locks.hold("a"); });
    first.reset();
    waiter.join();
    EXPECT_EQ(locks.entries(), 0u);
}

}  // namespace
}  // namespace corvanel::base
