#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/base/clock.h"

namespace corvanel::platform {

struct BellState;
struct AlarmState;

// A clock for tests: time stands still until the test moves it. Moving it wakes every
// thread whose sleep has run out. Local time is the wall time shifted by a fixed offset.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallPoint wall = WallPoint{}, std::chrono::seconds utc_offset = {});

    MonotonicPoint monotonic_now() override;
    WallPoint wall_now() override;
    LocalTime to_local(WallPoint wall) override;
    void sleep_until(MonotonicPoint deadline) override;
    bool wait_until(MonotonicPoint deadline, Bell& bell) override;
    // As the system's: the waiter counts as asleep, and sleeps on, until this clock reaches
    // the alarm's time as it stands; a move wakes it only when it makes that time come.
    void wait_for_alarm(Alarm& alarm) override;

    // Moves the monotonic and the wall time forward together.
    void advance(std::chrono::nanoseconds step);
    // Sets the wall time alone, as when the user changes the system time.
    void set_wall(WallPoint wall);
    void set_utc_offset(std::chrono::seconds offset);
    // Blocks until at least `count` threads sleep on this clock. A thread whose deadline
    // has come or whose bell has rung is no longer asleep, though it may not have run yet.
    void wait_for_sleepers(int count);
    // How many threads sleep on this clock now, counted as wait_for_sleepers counts them.
    int sleepers();

private:
    struct Sleeper {
        MonotonicPoint deadline;
        BellState* bell = nullptr;
        AlarmState* alarm = nullptr;  // its time in place of `deadline`
    };
    bool still_asleep(const Sleeper& sleeper) const;
    // The threads still asleep; under mutex_.
    int asleep() const;
    void wait_asleep(std::unique_lock<std::mutex>& lock, const Sleeper& sleeper);

    std::mutex mutex_;
    std::condition_variable changed_;
    MonotonicPoint monotonic_{};
    WallPoint wall_;
    std::chrono::seconds utc_offset_;
    std::list<const Sleeper*> sleepers_;
};

}  // namespace corvanel::platform
