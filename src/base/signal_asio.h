#pragma once

// Waiting on a generation signal from an Asio task. Kept apart from "base/signal.h" so
// that only asynchronous code pays for the Asio headers.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/signal.h"

namespace corvanel::base {

namespace detail {

// One pending asynchronous wait on one signal or several. It completes exactly once, always
// on the handler's executor: with success when the first of the signals moves on (that
// subscription takes the new generation as seen; the others keep theirs), with
// operation_aborted when the wait is cancelled first (as the losing side of an awaitable
// `||` is). Either way every waiter it left on the signals is withdrawn. Waiting on several
// signals in one operation costs one completion, where an awaitable `||` of one wait per
// signal would cancel each loser in turn. The waiting task must run on one thread or a
// strand, as cancellation and completion both run on its executor.
template <typename Handler>
class SignalWaitOp : public std::enable_shared_from_this<SignalWaitOp<Handler>> {
public:
    SignalWaitOp(std::vector<Subscription*> subs, Handler handler)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {
        waits_.reserve(subs.size());
        for (auto* sub : subs) waits_.push_back(Wait{sub, sub->signal_ptr(), 0});
    }

    void start() {
        auto self = this->shared_from_this();
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.assign([self](boost::asio::cancellation_type) { self->cancel(); });
        }
        for (std::size_t i = 0; i < waits_.size(); ++i) {
            waits_[i].id = waits_[i].signal->add_waiter(waits_[i].sub->seen(), [self, i] {
                boost::asio::post(self->work_, [self, i] {
                    if (self->done_) return;  // another signal or a cancellation came first
                    self->done_ = true;
                    self->withdraw();
                    const Wait& woke = self->waits_[i];
                    woke.sub->set_seen(woke.signal->generation());
                    self->complete({});
                });
            });
        }
    }

private:
    void withdraw() {
        for (const Wait& wait : waits_)
            if (wait.id != 0) wait.signal->remove_waiter(wait.id);
    }

    // Runs on the handler's executor, as cancellation is emitted there. A wake-up already on
    // its way finds the wait done and leaves its subscription's generation unseen, so the
    // next wait takes it at once.
    void cancel() {
        if (done_) return;
        done_ = true;
        withdraw();
        auto self = this->shared_from_this();
        boost::asio::post(work_, [self] { self->complete(boost::asio::error::operation_aborted); });
    }

    void complete(boost::system::error_code ec) {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) slot.clear();
        Handler handler = std::move(*handler_);
        handler_.reset();
        std::move(handler)(ec);
    }

    // One subscription's part of the wait: its signal, and the waiter left there (0 before
    // it is added).
    struct Wait {
        Subscription* sub;
        std::shared_ptr<GenerationSignal> signal;
        std::uint64_t id;
    };
    std::vector<Wait> waits_;
    std::optional<Handler> handler_;
    using WorkExecutor =
        std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                  boost::asio::execution::outstanding_work.tracked))>;
    WorkExecutor work_;
    bool done_ = false;
};

}  // namespace detail

// Waits until any of the subscriptions' signals moves past the generation it last saw, in one
// operation: completes when the first of them moves on, and only that subscription takes its
// new generation as seen. Completes with an error_code: success, or operation_aborted when
// cancelled. The subscriptions must outlive the wait.
template <typename CompletionToken>
auto async_wait_any(std::vector<Subscription*> subs, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [subs = std::move(subs)](auto handler) mutable {
            using Handler = decltype(handler);
            std::make_shared<detail::SignalWaitOp<Handler>>(std::move(subs), std::move(handler))->start();
        },
        token);
}

// The same for one subscription.
template <typename CompletionToken>
auto async_wait(Subscription& sub, CompletionToken&& token) {
    return async_wait_any({&sub}, std::forward<CompletionToken>(token));
}

}  // namespace corvanel::base
