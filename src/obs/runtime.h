#pragma once

// The application's asynchronous runtime, private to the OBS link: the client tasks and
// the requests of OBS keys run on it. Built on first use, never shut down.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/base/clock.h"

namespace corvanel::obs::detail {

namespace asio = boost::asio;

asio::io_context& app_runtime();

// A strand of the runtime for one task. The runtime has two threads: a task that waits for
// two things at once (`||`) must run on a strand, or one branch's end and the other's next
// wait race on the cancellation between them.
asio::strand<asio::io_context::executor_type> task_strand();

// Waits on the injected clock until `deadline` (a test's manual clock is looked at every
// millisecond, so moving it wakes the wait).
asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline);

}  // namespace corvanel::obs::detail
