#include "devices/deck_async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace corvanel::devices::detail {

void DeckRuntime::task_started(const core::Shared* shared) {
    std::lock_guard lock(tasks_mutex);
    ++tasks[shared];
}

void DeckRuntime::task_ended(const core::Shared* shared) {
    {
        std::lock_guard lock(tasks_mutex);
        if (--tasks[shared] <= 0) tasks.erase(shared);
    }
    tasks_changed.notify_all();
}

DeckRuntime& deck_runtime() {
    // Built once, on first use, and kept for the life of the process.
    static DeckRuntime* runtime = [] {
        auto* rt = new DeckRuntime;
        rt->thread = std::thread([rt] { rt->io.run(); });
        rt->thread.detach();
        return rt;
    }();
    return *runtime;
}

asio::awaitable<void> clock_wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const bool real = dynamic_cast<platform::SystemClock*>(&clock) != nullptr;
    for (;;) {
        const auto now = clock.monotonic_now();
        if (now >= deadline) co_return;
        const std::chrono::nanoseconds left = deadline - now;
        timer.expires_after(real ? left
                                 : std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
        // A wait cut short (one that lost a race, as a wait for the next tick loses to every
        // event) ends without an exception, which would cost more than what won the race.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

Lane::Lane() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
                if (state->jobs.empty()) return;
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            job();
            state->done->bump();
        }
    });
}

Lane::~Lane() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        if (hung_) state_->jobs.clear();
    }
    state_->wake.notify_all();
    if (hung_) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Lane::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_all();
}

bool StepsChannel::send(profiles::Action action) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(action));
    }
    signal_->bump();
    return true;
}

std::optional<profiles::Action> StepsChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto action = std::move(queue_.front());
    queue_.pop_front();
    return action;
}

void StepsChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    signal_->bump();
}

bool StepsChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace corvanel::devices::detail
