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

#include "base/signal.h"

namespace corvanel::base {

namespace detail {

// One pending asynchronous wait. It completes exactly once, always on the handler's
// executor: with success when the signal moves on, with operation_aborted when the
// wait is cancelled first (as the losing side of an awaitable `||` is). The waiting
// task must run on one thread or a strand, as cancellation and completion both run on
// its executor.
template <typename Handler>
class SignalWaitOp : public std::enable_shared_from_this<SignalWaitOp<Handler>> {
public:
    SignalWaitOp(Subscription& sub, Handler handler)
        : sub_(sub),
          signal_(sub.signal_ptr()),
          handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}

    void start() {
        auto self = this->shared_from_this();
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.assign([self](boost::asio::cancellation_type) { self->cancel(); });
        }
        id_ = signal_->add_waiter(sub_.seen(), [self] {
            boost::asio::post(self->work_, [self] {
                if (self->finish()) {
                    self->sub_.set_seen(self->signal_->generation());
                    self->complete({});
                }
            });
        });
    }

private:
    // Runs on the handler's executor, as cancellation is emitted there.
    void cancel() {
        if (done_ || !signal_->remove_waiter(id_)) return;  // a wake-up is already on its way
        done_ = true;
        auto self = this->shared_from_this();
        boost::asio::post(work_, [self] { self->complete(boost::asio::error::operation_aborted); });
    }

    bool finish() {
        if (done_) return false;
        done_ = true;
        return true;
    }

    void complete(boost::system::error_code ec) {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) slot.clear();
        Handler handler = std::move(*handler_);
        handler_.reset();
        std::move(handler)(ec);
    }

    Subscription& sub_;
    std::shared_ptr<GenerationSignal> signal_;
    std::optional<Handler> handler_;
    using WorkExecutor =
        std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                  boost::asio::execution::outstanding_work.tracked))>;
    WorkExecutor work_;
    std::uint64_t id_ = 0;
    bool done_ = false;
};

}  // namespace detail

// Waits until the subscription's signal moves past the generation it last saw, then
// takes the new generation as seen. Completes with an error_code: success, or
// operation_aborted when cancelled. The subscription must outlive the wait.
template <typename CompletionToken>
auto async_wait(Subscription& sub, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [&sub](auto handler) {
            using Handler = decltype(handler);
            std::make_shared<detail::SignalWaitOp<Handler>>(sub, std::move(handler))->start();
        },
        token);
}

}  // namespace corvanel::base
