#pragma once

// The inside of a Bell (platform/base/clock.h), for the clocks that wait on it.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvanel::platform {

struct BellState {
    std::mutex mutex;
    std::condition_variable rung_cv;
    bool rung = false;
    std::function<void()> wake;  // set by a clock while a thread waits on it
};

}  // namespace corvanel::platform
