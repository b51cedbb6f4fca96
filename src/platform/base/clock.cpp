#include "platform/base/clock.h"

#include "platform/base/bell_state.h"
#include "platform/base/thread_name.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

namespace corvanel::platform {

Clock::MonotonicPoint SystemClock::monotonic_now() {
    return std::chrono::steady_clock::now();
}

Clock::WallPoint SystemClock::wall_now() {
    return std::chrono::system_clock::now();
}

LocalTime SystemClock::to_local(WallPoint wall) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(wall);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    LocalTime out;
    if (::localtime_r(&t, &tm) == nullptr) {
        // No time zone information: show UTC rather than nothing.
        ::gmtime_r(&t, &tm);
    } else {
        out.utc_offset = seconds(tm.tm_gmtoff);
    }
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    out.millisecond = static_cast<int>(duration_cast<milliseconds>(wall - secs).count());
    return out;
}

void SystemClock::sleep_until(MonotonicPoint deadline) {
    std::this_thread::sleep_until(deadline);
}

bool SystemClock::wait_until(MonotonicPoint deadline, Bell& bell) {
    std::unique_lock lock(bell.state_->mutex);
    const auto rung = [&] { return bell.state_->rung; };
    if (deadline == forever) {
        bell.state_->rung_cv.wait(lock, rung);
    } else if (!bell.state_->rung_cv.wait_until(lock, deadline, rung)) {
        return false;
    }
    bell.state_->rung = false;
    return true;
}

namespace {

// Sets the system clock's timer to `at` on the monotonic clock (the steady clock's): off for
// `Clock::forever`, at once for a time at or before the clock's start.
void set_timer(int timer, Clock::MonotonicPoint at) {
    itimerspec when{};
    if (at != Clock::forever) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        if (since <= 0) {
            when.it_value.tv_nsec = 1;  // a time of 0 would turn the timer off
        } else {
            when.it_value.tv_sec = static_cast<std::time_t>(since / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
        }
    }
    (void)::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

AlarmState::~AlarmState() {
    if (timer >= 0) ::close(timer);
}

Alarm::Alarm() : state_(std::make_shared<AlarmState>()) {}

void Alarm::set(std::chrono::steady_clock::time_point at) {
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->at = at;
        if (state_->timer >= 0) set_timer(state_->timer, at);
        wake = state_->wake;
    }
    state_->moved.notify_all();
    if (wake) wake();
}

void SystemClock::wait_for_alarm(Alarm& alarm) {
    auto& state = *alarm.state_;
    std::unique_lock lock(state.mutex);
    while (monotonic_now() < state.at) {
        if (state.timer < 0 && !state.no_timer) {
            state.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            state.no_timer = state.timer < 0;
            if (state.timer >= 0) set_timer(state.timer, state.at);
        }
        if (state.timer >= 0) {
            // The timer holds the time last set, and a move clears what it fired before: the
            // read returns once that time comes, whatever moves come meanwhile.
            const int timer = state.timer;
            lock.unlock();
            std::uint64_t fired = 0;
            while (::read(timer, &fired, sizeof fired) < 0 && errno == EINTR) {
            }
            lock.lock();
        } else if (state.at == forever) {
            // No timer to be had: a condition, woken by every move.
            state.moved.wait(lock);
        } else {
            state.moved.wait_until(lock, state.at);
        }
    }
}

Bell::Bell() : state_(std::make_shared<BellState>()) {}

void Bell::ring() {
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->rung = true;
        wake = state_->wake;
    }
    state_->rung_cv.notify_all();
    if (wake) wake();
}

Clock& system_clock() {
    // Never destroyed: threads that run for the life of the process (pollers, watchers) may
    // still read the time while the process exits.
    static SystemClock* const clock = new SystemClock;
    return *clock;
}

bool watch_system_time_sets(std::function<void()> changed) {
    // A wall-clock timer set for a year ahead that the kernel cancels whenever the time is
    // set: each cancel is a notice, then the timer is set again.
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0) return false;
    const auto arm = [fd] {
        itimerspec when{};
        when.it_value.tv_sec = std::time(nullptr) + 365L * 24 * 3600;
        return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
    };
    if (!arm()) {
        ::close(fd);
        return false;
    }
    named_thread("time watch", [fd, arm, changed = std::move(changed)] {
        for (;;) {
            std::uint64_t expirations = 0;
            const ssize_t got = ::read(fd, &expirations, sizeof expirations);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == ECANCELED) changed();
            if ((got < 0 && errno != ECANCELED) || !arm()) break;  // nothing more to be told
        }
        ::close(fd);
    }).detach();
    return true;
}

}  // namespace corvanel::platform
