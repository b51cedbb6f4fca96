#pragma once

// The time-out a wait in poll() gets on its way to a deadline.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace corvanel::platform {

// The time-out for `left` until a deadline, at most `cap`, in whole milliseconds: rounded
// up, so that a wait never wakes just before the deadline and polls again at 0 ms (a spin
// until it has passed); 0 once it has.
constexpr int poll_timeout_ms(std::chrono::nanoseconds left, std::chrono::milliseconds cap) {
    if (left <= left.zero()) return 0;
    const auto rounded_up = std::chrono::ceil<std::chrono::milliseconds>(left);
    return static_cast<int>(std::min({rounded_up.count(), std::max<std::int64_t>(cap.count(), 0),
                                      std::int64_t{INT_MAX}}));
}

// The same until `deadline`, from now.
inline int poll_timeout_ms(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
    return poll_timeout_ms(deadline - std::chrono::steady_clock::now(), cap);
}

}  // namespace corvanel::platform
