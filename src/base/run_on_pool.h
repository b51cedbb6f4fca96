#pragma once

// Running a call that may block from a coroutine: on a thread pool, resuming the coroutine on
// its own executor.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace corvanel::base {

// Runs `job` on `pool` (anything with an executor) and resumes on the caller's executor with its result. Takes the job by
// reference and moves it: callers pass a named job, as a temporary in the same expression as
// a co_await is not safe with every compiler this builds on.
template <typename Pool, typename F>
auto run_on_pool(Pool& pool, F& job) {
    using R = decltype(job());
    return boost::asio::co_spawn(
        pool.get_executor(), [job = std::move(job)]() mutable -> boost::asio::awaitable<R> { co_return job(); },
        boost::asio::use_awaitable);
}

}  // namespace corvanel::base
