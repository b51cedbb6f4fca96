#pragma once

// The application's asynchronous runtime, private to the OBS link: the client tasks and
// the requests of OBS keys run on it. Built on first use, never shut down.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/clock.h"

namespace corvanel::obs::detail {

namespace asio = boost::asio;

asio::io_context& app_runtime();

// Waits on the injected clock until `deadline` (a test's manual clock is looked at every
// millisecond, so moving it wakes the wait).
asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline);

}  // namespace corvanel::obs::detail
