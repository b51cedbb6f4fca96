#pragma once

// The inside of a Bell and of an Alarm (platform/base/clock.h), for the clocks that wait on them.

#include <condition_variable>
#include <functional>
#include <chrono>
#include <mutex>

namespace corvanel::platform {

struct BellState {
    std::mutex mutex;
    std::condition_variable rung_cv;
    bool rung = false;
    std::function<void()> wake;  // set by a clock while a thread waits on it
};

struct AlarmState {
    AlarmState() = default;
    AlarmState(const AlarmState&) = delete;
    AlarmState& operator=(const AlarmState&) = delete;
    ~AlarmState();

    std::mutex mutex;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    // The system clock's timer, made by the first wait and set by every move after it (-1:
    // none yet); without one the waiter is told of each move through `moved`.
    int timer = -1;
    bool no_timer = false;
    std::condition_variable moved;
    std::function<void()> wake;  // set by a manual clock while a thread waits on it
};

}  // namespace corvanel::platform
