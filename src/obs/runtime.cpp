#include "obs/runtime.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace corvanel::obs::detail {

namespace {

// One thread: the tasks here mostly wait on OBS, and a second thread would take a hand-off
// of every timer and message from the first.
struct AppRuntime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    asio::thread_pool blocking{2};

    AppRuntime() {
        thread = std::thread([this] { io.run(); });
        thread.detach();
    }
};

AppRuntime& the_runtime() {
    // Never destroyed: detached threads run it until the process ends.
    static auto* runtime = new AppRuntime();
    return *runtime;
}

}  // namespace

asio::io_context& app_runtime() { return the_runtime().io; }

asio::strand<asio::io_context::executor_type> task_strand() { return asio::make_strand(app_runtime()); }

asio::thread_pool& blocking_pool() { return the_runtime().blocking; }

asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline) {
    // A wait cut short (one that lost a race: the session's wait for its next tick loses to
    // every event) ends without an exception, which would cost more than the event.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const bool real = dynamic_cast<platform::SystemClock*>(&clock) != nullptr;
    for (;;) {
        const auto now = clock.monotonic_now();
        if (now >= deadline) co_return;
        const std::chrono::nanoseconds left = deadline - now;
        timer.expires_after(real ? left : std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace corvanel::obs::detail
