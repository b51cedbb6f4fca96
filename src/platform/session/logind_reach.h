#pragma once

// How the lock state's source (session_logind.cpp) reaches logind again after a try that came
// to nothing, apart from the bus calls themselves.

#include <algorithm>
#include <chrono>
#include <string_view>

namespace corvanel::platform {

// How long to wait before the next try: 30 seconds after the first try that came to nothing,
// twice as long after each further one, 10 minutes at most; an answer starts it over. A system
// without logind or a system bus (a container, say) so costs a try now and then, not one every
// half minute for as long as the program runs.
class RetryGap {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr Duration kFirst = std::chrono::seconds(30);
    static constexpr Duration kLongest = std::chrono::minutes(10);

    void failed() { gap_ = failures_++ == 0 ? kFirst : std::min<Duration>(gap_ * 2, kLongest); }
    void answered() {
        failures_ = 0;
        gap_ = kFirst;
    }
    Duration gap() const { return gap_; }

private:
    unsigned failures_ = 0;
    Duration gap_ = kFirst;
};

// Whether a bus address names a socket file that isn't there ("unix:path=…" alone; any other
// kind of address may be reachable), so that a try needs no connection to know it fails.
bool bus_socket_missing(std::string_view address);

}  // namespace corvanel::platform
