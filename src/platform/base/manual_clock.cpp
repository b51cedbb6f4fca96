/*
 * Runs time from a counter that moves when advance is called, and puts waiting threads to sleep on
 * one condition variable until that counter, a bell or an alarm releases them. Each waiter lists
 * itself in sleepers_ for as long as it waits, and still_asleep alone decides both when it may go
 * and whether it counts as sleeping. The clock's mutex_ is taken first and a bell's or alarm's
 * mutex inside it, so the waits set and clear their wake hooks while they don't hold mutex_.
 */
#include "platform/base/manual_clock.h"

#include "platform/base/bell_state.h"

#include <algorithm>

namespace corvanel::platform {

// Monotonic time starts at one hour, so after advance(5 s) it reads 1 h 5 s and a deadline at 1 h
// is already past.
ManualClock::ManualClock(WallPoint wall, std::chrono::seconds utc_offset)
    : monotonic_(std::chrono::hours(1)), wall_(wall), utc_offset_(utc_offset) {}

Clock::MonotonicPoint ManualClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

Clock::WallPoint ManualClock::wall_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

LocalTime ManualClock::to_local(WallPoint wall) {
    using namespace std::chrono;
    std::chrono::seconds offset;
    {
        std::lock_guard lock(mutex_);
        offset = utc_offset_;
    }
    const auto shifted = wall + offset;
    // floor rounds down before the epoch too: wall time 0 with an offset of -3600 s gives
    // 1969-12-31, 23:00, weekday 3 (Sunday is 0).
    const auto day_start = floor<days>(shifted);
    const year_month_day ymd{day_start};
    const hh_mm_ss hms{floor<milliseconds>(shifted - day_start)};
    LocalTime out;
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.hour = static_cast<int>(hms.hours().count());
    out.minute = static_cast<int>(hms.minutes().count());
    out.second = static_cast<int>(hms.seconds().count());
    out.millisecond = static_cast<int>(hms.subseconds().count());
    out.weekday = static_cast<int>(weekday{day_start}.c_encoding());
    out.utc_offset = offset;
    return out;
}

bool ManualClock::still_asleep(const Sleeper& sleeper) const {
    if (sleeper.alarm != nullptr) {
        std::lock_guard alarm_lock(sleeper.alarm->mutex);
        return monotonic_ < sleeper.alarm->at;
    }
    if (monotonic_ >= sleeper.deadline) return false;
    if (sleeper.bell == nullptr) return true;
    std::lock_guard bell_lock(sleeper.bell->mutex);
    return !sleeper.bell->rung;
}

// Sleeps (under `lock`) until `sleeper` is due, counted among the sleepers meanwhile.
void ManualClock::wait_asleep(std::unique_lock<std::mutex>& lock, const Sleeper& sleeper) {
    // The list holds a pointer to the caller's Sleeper, so the entry must go before this returns.
    // The notify lets wait_for_sleepers count again.
    const auto self = sleepers_.insert(sleepers_.end(), &sleeper);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !still_asleep(sleeper); });
    sleepers_.erase(self);
}

void ManualClock::sleep_until(MonotonicPoint deadline) {
    std::unique_lock lock(mutex_);
    wait_asleep(lock, Sleeper{deadline});
}

bool ManualClock::wait_until(MonotonicPoint deadline, Bell& bell) {
    {
        std::lock_guard bell_lock(bell.state_->mutex);
        // Wakes this clock's waiters; taken under the clock's lock, so no ring is missed
        // between a look at the bell and the wait.
        bell.state_->wake = [this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        };
    }
    bool was_rung = false;
    {
        std::unique_lock lock(mutex_);
        wait_asleep(lock, Sleeper{deadline, bell.state_.get()});
    }
    std::lock_guard bell_lock(bell.state_->mutex);
    bell.state_->wake = nullptr;
    // Read afresh, not inferred from what ended the wait: a bell rung by now gives true even when
    // the deadline came first. Clearing it uses the ring up.
    was_rung = bell.state_->rung;
    bell.state_->rung = false;
    return was_rung;
}

void ManualClock::wait_for_alarm(Alarm& alarm) {
    {
        std::lock_guard alarm_lock(alarm.state_->mutex);
        // Has this clock look again at each move; taken under the clock's lock, so no move
        // is missed between a look at the alarm and the wait.
        alarm.state_->wake = [this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        };
    }
    {
        std::unique_lock lock(mutex_);
        wait_asleep(lock, Sleeper{forever, nullptr, alarm.state_.get()});
    }
    std::lock_guard alarm_lock(alarm.state_->mutex);
    alarm.state_->wake = nullptr;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    {
        std::lock_guard lock(mutex_);
        monotonic_ += step;
        wall_ += std::chrono::duration_cast<WallPoint::duration>(step);
    }
    changed_.notify_all();
}

// No notify here: no wait looks at the wall time.
void ManualClock::set_wall(WallPoint wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void ManualClock::set_utc_offset(std::chrono::seconds offset) {
    std::lock_guard lock(mutex_);
    utc_offset_ = offset;
}

void ManualClock::wait_for_sleepers(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asleep() >= count; });
}

int ManualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return asleep();
}

// Sleepers due at 1 h 5 s and 1 h 10 s count as one after advance(7 s) on a fresh clock, even
// while the first is still in the list.
int ManualClock::asleep() const {
    return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                          [&](const Sleeper* sleeper) { return still_asleep(*sleeper); }));
}

}  // namespace corvanel::platform
