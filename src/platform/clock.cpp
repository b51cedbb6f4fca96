#include "platform/clock.h"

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

Clock& system_clock() {
    // Never destroyed: threads that run until the process ends may still read it while
    // the process exits.
    static auto* clock = new SystemClock;
    return *clock;
}

}  // namespace corvanel::platform
