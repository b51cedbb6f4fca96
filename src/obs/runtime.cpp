#include "obs/runtime.h"


#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <thread>

#include "devices/deck_async.h"
#include "log/log.h"
#include "platform/base/thread_name.h"

namespace corvanel::obs::detail {

namespace {

platform::JobThreads::Settings keyring_threads() {
    return {.name = "obs keyring",
            .threads = 2,
            .keep_idle = false,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = std::nullopt,
            .spare_threads = 0,
            .clock = nullptr,
            .report = log::unexpected_error_logger("Looking up an OBS password")};
}

// One thread: the tasks here mostly wait on OBS, and a second thread would take a hand-off
// of every timer and message from the first.
struct AppRuntime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    platform::JobThreads blocking{keyring_threads()};

    AppRuntime() {
        thread = platform::named_thread("obs", [this] { io.run(); });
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

platform::JobThreads& blocking_threads() { return the_runtime().blocking; }

asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline) {
    co_await devices::detail::clock_wait_until(clock, deadline);
}

}  // namespace corvanel::obs::detail
