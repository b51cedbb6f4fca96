#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/manual_clock.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(ManualClock, SleeperWakesOnlyWhenItsDeadlineIsReached) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(10s);
        woke = true;
    });
    clock.wait_for_sleepers(1);
    clock.advance(9s);
    // The sleeper only leaves its sleep once the clock has reached its deadline, so it
    // can't have woken a second short of it.
    EXPECT_FALSE(woke);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(ManualClock, ASleeperWhoseDeadlineHasPassedNoLongerCountsAsSleeping) {
    ManualClock clock;
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            clock.sleep_for(1s);
            ++ticks;
        }
    });
    clock.wait_for_sleepers(1);
    clock.advance(1s);
    // The ticker is due to wake but may not have run yet; the next sleep it is waited for
    // is the one after its tick.
    clock.wait_for_sleepers(1);
    EXPECT_EQ(ticks.load(), 1);
    stop = true;
    clock.advance(1s);
    ticker.join();
}

// An alarm's waiter sleeps through every move that doesn't make its time come, counted asleep
// all the while, and wakes once the clock reaches the time last set; a time already past
// returns at once.
TEST(ManualClock, AnAlarmWakesItsWaiterOnlyWhenItsTimeAsMovedComes) {
    ManualClock clock;
    Alarm alarm;
    std::atomic<bool> woke{false};
    alarm.set(clock.monotonic_now() + 10s);
    std::thread waiter([&] {
        clock.wait_for_alarm(alarm);
        woke = true;
    });
    clock.wait_for_sleepers(1);
    alarm.set(clock.monotonic_now() + 20s);
    clock.advance(10s);
    clock.wait_for_sleepers(1);
    alarm.set(Clock::forever);
    clock.advance(60s);
    clock.wait_for_sleepers(1);
    alarm.set(clock.monotonic_now() + 5s);
    clock.advance(4s);
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(woke);
    clock.advance(1s);
    waiter.join();
    EXPECT_TRUE(woke);
    alarm.ring();
    clock.wait_for_alarm(alarm);
}

// The system clock's alarm: a ring wakes a waiter with no time set, and a time past returns at
// once.
TEST(SystemClock, AnAlarmRungOrPastWakesItsWaiter) {
    SystemClock clock;
    Alarm alarm;
    std::thread waiter([&] { clock.wait_for_alarm(alarm); });
    alarm.set(clock.monotonic_now() + 1h);
    alarm.ring();
    waiter.join();
    alarm.set(clock.monotonic_now() - 1ms);
    clock.wait_for_alarm(alarm);
}

TEST(ManualClock, AdvanceMovesMonotonicAndWallTogether) {
    ManualClock clock(utc(2024, 3, 5, 7, 8, 9));
    const auto start = clock.monotonic_now();
    clock.advance(90s);
    EXPECT_EQ(clock.monotonic_now() - start, 90s);
    EXPECT_EQ(clock.wall_now(), utc(2024, 3, 5, 7, 9, 39));
    clock.set_wall(utc(2020, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.monotonic_now() - start, 90s);
}

TEST(ManualClock, LocalTimeAppliesTheOffsetAcrossMidnight) {
    ManualClock clock(utc(2024, 12, 31, 23, 30, 0), 2h);
    const LocalTime local = clock.local_now();
    EXPECT_EQ(local, (LocalTime{2025, 1, 1, 1, 30, 0, 3, 0, 2h}));
    clock.set_utc_offset(-5h);
    EXPECT_EQ(clock.local_now(), (LocalTime{2024, 12, 31, 18, 30, 0, 2, 0, -5h}));
}

TEST(SystemClock, LocalTimeMatchesTheWallTimeAndItsOffset) {
    SystemClock clock;
    const auto wall = floor<seconds>(clock.wall_now());
    const LocalTime local = clock.to_local(wall);
    const auto back = sys_days{year{local.year} / month{static_cast<unsigned>(local.month)} /
                               day{static_cast<unsigned>(local.day)}} +
                      hours{local.hour} + minutes{local.minute} + seconds{local.second} - local.utc_offset;
    EXPECT_EQ(back, wall);
}

}  // namespace
}  // namespace corvanel::platform
