#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "base/signal_asio.h"

namespace corvanel::base {
namespace {

namespace asio = boost::asio;

TEST(GenerationSignal, ManyBumpsWakeASubscriberOnce) {
    auto signal = new_redraw_signal();
    Subscription sub = signal->subscribe();
    for (int i = 0; i < 10; ++i) signal->bump();
    EXPECT_EQ(signal->generation(), 10u);
    sub.wait();  // returns at once
    EXPECT_FALSE(sub.take_change());
}

TEST(GenerationSignal, ALateSubscriberDoesNotWakeForEarlierBumps) {
    auto signal = new_redraw_signal();
    signal->bump();
    Subscription sub = signal->subscribe();
    EXPECT_FALSE(sub.take_change());
    signal->bump();
    EXPECT_TRUE(sub.take_change());
}

// Two threads hand a turn back and forth through two signals: each side bumps the other's
// signal and waits on its own. A lost wake-up leaves both waiting forever.
TEST(GenerationSignal, PingPongBetweenThreadsLosesNoWakeUp) {
    constexpr int kRounds = 20000;
    auto ping = new_redraw_signal();
    auto pong = new_redraw_signal();
    Subscription ping_sub = ping->subscribe();
    Subscription pong_sub = pong->subscribe();
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping_sub.wait();
            pong->bump();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping->bump();
        pong_sub.wait();
    }
    other.join();
    EXPECT_EQ(pong->generation(), static_cast<std::uint64_t>(kRounds));
}

// Several bumpers and several waiters at once: every waiter sees the last bump.
TEST(GenerationSignal, ConcurrentBumpersAndWaitersAllSeeTheLastBump) {
    constexpr int kBumpers = 4;
    constexpr int kBumps = 5000;
    constexpr std::uint64_t kLast = kBumpers * kBumps;
    auto signal = new_redraw_signal();
    std::vector<Subscription> subs;
    for (int i = 0; i < 4; ++i) subs.push_back(signal->subscribe());
    std::vector<std::thread> threads;
    for (auto& sub : subs) {
        threads.emplace_back([&sub] {
            while (sub.seen() != kLast) sub.wait();
        });
    }
    for (int i = 0; i < kBumpers; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kBumps; ++j) signal->bump();
        });
    }
    for (auto& t : threads) t.join();
    for (auto& sub : subs) EXPECT_EQ(sub.seen(), kLast);
}

TEST(GenerationSignalAsync, ACoroutineWakesOncePerBurstOfBumps) {
    asio::io_context io;
    auto signal = new_redraw_signal();
    int wakes = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Subscription sub = signal->subscribe();
            while (sub.seen() < 6) {
                co_await async_wait(sub, asio::use_awaitable);
                ++wakes;
            }
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(wakes, 0);
    for (int i = 0; i < 3; ++i) signal->bump();
    io.poll();
    EXPECT_EQ(wakes, 1);
    // Bumps from another thread reach the coroutine on its own executor.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) signal->bump();
    }).join();
    io.run();
    EXPECT_EQ(wakes, 2);
}

TEST(GenerationSignalAsync, WaitingOnSeveralSignalsCancelsTheOthers) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto redraw = new_redraw_signal();
    auto obs = new_redraw_signal();
    std::vector<int> woke_by;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Subscription a = redraw->subscribe();
            Subscription b = obs->subscribe();
            for (int round = 0; round < 3; ++round) {
                auto which =
                    co_await (async_wait(a, asio::use_awaitable) || async_wait(b, asio::use_awaitable));
                woke_by.push_back(static_cast<int>(which.index()));
            }
        },
        asio::detached);
    io.poll();
    obs->bump();
    io.poll();
    redraw->bump();
    io.poll();
    obs->bump();
    io.run();
    EXPECT_EQ(woke_by, (std::vector<int>{1, 0, 1}));
    // The cancelled waits left nothing behind on the signals.
    EXPECT_FALSE(redraw->remove_waiter(1));
    EXPECT_EQ(redraw.use_count(), 1);
    EXPECT_EQ(obs.use_count(), 1);
}

// One wait on several signals: woken by the first that moves on, which alone is taken as
// seen; a second that moved meanwhile wakes the next wait at once. Cancelled as the loser of
// `||`, it leaves no waiter on any of them.
TEST(GenerationSignalAsync, OneWaitOnSeveralSignalsWakesForEachAndLeavesNothingBehind) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    std::vector<std::shared_ptr<GenerationSignal>> signals{new_redraw_signal(), new_redraw_signal(),
                                                           new_redraw_signal()};
    auto other = new_redraw_signal();
    std::vector<std::vector<std::uint64_t>> seen;
    bool lost = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<Subscription> subs;
            for (const auto& signal : signals) subs.push_back(signal->subscribe());
            const auto all = [&] {
                std::vector<Subscription*> out;
                for (auto& sub : subs) out.push_back(&sub);
                return out;
            };
            for (int round = 0; round < 3; ++round) {
                co_await async_wait_any(all(), asio::use_awaitable);
                std::vector<std::uint64_t> now;
                for (const auto& sub : subs) now.push_back(sub.seen());
                seen.push_back(now);
            }
            Subscription from_other = other->subscribe();
            auto which = co_await (async_wait(from_other, asio::use_awaitable) ||
                                   async_wait_any(all(), asio::use_awaitable));
            lost = which.index() == 0;
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(seen.empty());
    std::thread([&] { signals[1]->bump(); }).join();
    io.poll();
    signals[0]->bump();
    signals[2]->bump();
    io.poll();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::vector<std::uint64_t>{0, 1, 0}));
    EXPECT_EQ(seen[2], (std::vector<std::uint64_t>{1, 1, 1}));
    other->bump();
    io.run();
    EXPECT_TRUE(lost);
    // Bumps after the cancelled wait reach nobody, and nothing holds the signals.
    for (const auto& signal : signals) {
        signal->bump();
        EXPECT_EQ(signal.use_count(), 1);
    }
}

}  // namespace
}  // namespace corvanel::base
