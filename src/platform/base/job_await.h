#pragma once

// Awaiting a job from a coroutine: the job runs on job threads (an instance or one of its
// lanes) and the coroutine resumes on its own executor with the job's result, or with what
// kept it from one.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "platform/base/job_threads.h"

namespace corvanel::platform {

// Runs `job` (moved from; callers pass a named job, as a temporary in the same expression as
// a co_await is not safe with every compiler this builds on) on `threads`, a `JobThreads` or
// one of its lanes, and gives its result; a job that wasn't taken counts as dropped, and one
// that threw has been reported. `limit`, when given, replaces the instance's.
template <typename Threads, typename F>
auto await_job(Threads& threads, F& job, std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    namespace asio = boost::asio;
    using R = decltype(job());
    using Result = tl::expected<R, JobEnd>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [&threads, limit](auto handler, F work) {
            using Handler = decltype(handler);
            using Executor = asio::associated_executor_t<Handler>;
            // What the job and its end share: the handler is called once, on its executor,
            // which is kept from running out of work until then.
            struct Call {
                explicit Call(Handler h)
                    : handler(std::move(h)), guard(asio::make_work_guard(asio::get_associated_executor(handler))) {}
                Handler handler;
                asio::executor_work_guard<Executor> guard;
                std::optional<R> value;
            };
            auto call = std::make_shared<Call>(std::move(handler));
            const auto finish = [call](Result result) {
                auto executor = call->guard.get_executor();
                asio::post(executor, [call, result = std::move(result)]() mutable {
                    call->guard.reset();
                    std::move(call->handler)(std::move(result));
                });
            };
            JobOptions options(
                [call, finish](JobEnd end) {
                    if (end == JobEnd::done && call->value) return finish(Result(std::move(*call->value)));
                    finish(Result(tl::unexpect, end == JobEnd::done ? JobEnd::threw : end));
                },
                limit);
            const Posted posted = threads.post([call, work = std::move(work)]() mutable { call->value.emplace(work()); },
                                               std::move(options));
            if (posted != Posted::taken) finish(Result(tl::unexpect, JobEnd::dropped));
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace corvanel::platform
