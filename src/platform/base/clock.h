#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvanel::platform {

// A broken-down calendar time in the computer's time zone.
struct LocalTime {
    int year = 1970;
    int month = 1;    // 1 to 12
    int day = 1;      // 1 to 31
    int hour = 0;     // 0 to 23
    int minute = 0;   // 0 to 59
    int second = 0;   // 0 to 60 (a leap second)
    int weekday = 4;  // 0 = Sunday to 6 = Saturday
    int millisecond = 0;
    std::chrono::seconds utc_offset{0};  // local time minus UTC

    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Ends a thread's wait early: `ring`, from any thread, wakes the thread waiting on the bell
// through `Clock::wait_until`, or, when none waits, the next wait returns at once. Rings
// that come while nobody waits count as one.
class Bell {
public:
    Bell();
    void ring();

private:
    friend class SystemClock;
    friend class ManualClock;

    // What the clocks share with ringers (platform/base/bell_state.h); kept out of this header,
    // which the coroutine code of the deck runtime includes.
    std::shared_ptr<struct BellState> state_;
};

// A time to wake at that any thread may move (`set`) without waking the thread waiting for it
// through `Clock::wait_for_alarm`: only the time coming wakes it. Moving it later, or off
// (`Clock::forever`), costs the waiter nothing, so a thread that keeps deadlines sleeps
// through those that were met. A time already past (`ring`) wakes the waiter at once, and
// every wait returns at once until the time is set again.
class Alarm {
public:
    Alarm();
    void set(std::chrono::steady_clock::time_point at);
    void ring() { set(std::chrono::steady_clock::time_point::min()); }

private:
    friend class SystemClock;
    friend class ManualClock;

    std::shared_ptr<struct AlarmState> state_;
};

// Every reading of the time and every sleep in the program goes through a clock, so
// that tests can run on a manual one and never wait for real seconds.
class Clock {
public:
    using MonotonicPoint = std::chrono::steady_clock::time_point;
    using WallPoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // A time that only moves forward, for intervals and deadlines.
    virtual MonotonicPoint monotonic_now() = 0;
    // The system time in UTC.
    virtual WallPoint wall_now() = 0;
    // `wall` in the computer's time zone.
    virtual LocalTime to_local(WallPoint wall) = 0;
    // Blocks the calling thread until the monotonic time reaches `deadline`.
    virtual void sleep_until(MonotonicPoint deadline) = 0;
    // Blocks the calling thread until the monotonic time reaches `deadline` or `bell` rings,
    // whichever comes first; true when it rang (the ring is taken). `forever` waits for the
    // bell alone.
    virtual bool wait_until(MonotonicPoint deadline, Bell& bell) = 0;
    // Blocks the calling thread until the monotonic time reaches the alarm's time, as it is
    // set meanwhile. One thread waits for an alarm at a time.
    virtual void wait_for_alarm(Alarm& alarm) = 0;
    static constexpr MonotonicPoint forever = MonotonicPoint::max();

    LocalTime local_now() { return to_local(wall_now()); }
    void sleep_for(std::chrono::nanoseconds duration) { sleep_until(monotonic_now() + duration); }
};

// The computer's own clocks.
class SystemClock final : public Clock {
public:
    MonotonicPoint monotonic_now() override;
    WallPoint wall_now() override;
    LocalTime to_local(WallPoint wall) override;
    void sleep_until(MonotonicPoint deadline) override;
    bool wait_until(MonotonicPoint deadline, Bell& bell) override;
    // On a timer of the system's (a timerfd), which the alarm's moves set from their threads.
    void wait_for_alarm(Alarm& alarm) override;
};

// The one real clock of the process.
Clock& system_clock();

// Calls `changed` on a thread of its own, for the life of the process, every time the
// system time is set (by hand, by a time service's step, on waking from sleep), so that
// whatever waits for a wall-clock moment on the monotonic clock can look again. False when
// the system can't tell of it.
bool watch_system_time_sets(std::function<void()> changed);

}  // namespace corvanel::platform
