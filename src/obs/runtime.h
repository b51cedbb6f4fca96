#pragma once

// The application's asynchronous runtime, private to the OBS link: the client tasks and
// the requests of OBS keys run on it. Built on first use, never shut down.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/base/clock.h"
#include "platform/base/job_await.h"
#include "platform/base/job_threads.h"

namespace corvanel::obs::detail {

namespace asio = boost::asio;

asio::io_context& app_runtime();

// A strand of the runtime for one task. A task that waits for two things at once (`||`)
// runs on a strand, so that one branch's end and the other's next wait can't race on the
// cancellation between them should the runtime ever run on more than one thread.
asio::strand<asio::io_context::executor_type> task_strand();

// The runtime's threads for calls that may block for long (the keyring, which may wait on
// the user to unlock it), so that they hold up no other connection or request: two at
// most, started by the calls and ended when none is left.
platform::JobThreads& blocking_threads();

// Runs `job` (moved from) on the blocking threads and resumes on the caller's executor with
// its result, or with what kept it from one (a job that threw has been logged).
template <typename F>
auto run_blocking(F& job) {
    return platform::await_job(blocking_threads(), job);
}

// Waits on the injected clock until `deadline` (a test's manual clock is looked at every
// millisecond, so moving it wakes the wait).
asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline);

}  // namespace corvanel::obs::detail
