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
