#pragma once

// The deck runtime's machinery, private to the deck layer: the runtime itself, waits that
// follow the injected clock, a blocking lane per deck for its device I/O, and the steps
// channel through which a key's sequence reaches its deck task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "base/run_on_pool.h"
#include "base/signal.h"
#include "base/signal_asio.h"
#include "platform/base/clock.h"
#include "profiles/records.h"

namespace corvanel::core {
class Shared;
}

namespace corvanel::devices::detail {

namespace asio = boost::asio;

// The one runtime all deck work runs on: one thread, built on first use and never shut
// down, plus a small pool for blocking listing work. The decks' device calls run on lanes
// of their own, so what is left here is short; one thread serves every deck with a single
// wake-up per tick, where two would hand every timer and signal from one to the other.
struct DeckRuntime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking{2};
    std::thread thread;

    // Deck tasks (and watch tasks) alive per shared state, for quitting and for tests.
    std::mutex tasks_mutex;
    std::condition_variable tasks_changed;
    std::map<const core::Shared*, int> tasks;
    // What each started deck watch was given, for the rescans after a model reload.
    std::map<const core::Shared*, std::weak_ptr<const void>> contexts;

    void task_started(const core::Shared* shared);
    void task_ended(const core::Shared* shared);
};

DeckRuntime& deck_runtime();

// Waits until the clock's monotonic time reaches `deadline`. On the system clock this is
// one timer; on any other clock (a test's manual clock) the time is looked at every
// millisecond, so moving the clock wakes the wait.
asio::awaitable<void> clock_wait_until(platform::Clock& clock, platform::Clock::MonotonicPoint deadline);

// Runs `job` (moved from) on the runtime's blocking pool and resumes on the caller's executor.
template <typename F>
auto run_blocking(F& job) {
    return base::run_on_pool(deck_runtime().blocking, job);
}

// One thread that runs one deck's blocking device work (writes, picture conversion) in
// order, so that a deck whose device stops answering holds up nobody else. A job given a
// time limit that it overruns leaves the lane hung: the thread is let go when the lane is
// dropped, and finishes on its own when the device call finally returns.
class Lane {
public:
    Lane();
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Runs `job` (moved from) on the lane and gives its result, or `timeout_text` when
    // `limit` passes first on `clock`.
    template <typename R>
    asio::awaitable<tl::expected<R, std::string>> run(platform::Clock& clock, std::function<R()>& job,
                                                      std::chrono::nanoseconds limit,
                                                      const std::string& timeout_text) {
        using namespace asio::experimental::awaitable_operators;
        struct Slot {
            std::mutex mutex;
            std::optional<R> value;
        };
        auto slot = std::make_shared<Slot>();
        base::Subscription done = state_->done->subscribe();
        post([slot, job = std::move(job)] {
            R value = job();
            std::lock_guard lock(slot->mutex);
            slot->value.emplace(std::move(value));
        });
        const auto deadline = clock.monotonic_now() + limit;
        for (;;) {
            {
                std::lock_guard lock(slot->mutex);
                if (slot->value) co_return std::move(*slot->value);
            }
            auto woke =
                co_await (base::async_wait(done, asio::use_awaitable) || clock_wait_until(clock, deadline));
            if (woke.index() == 1) {
                std::lock_guard lock(slot->mutex);
                if (slot->value) co_return std::move(*slot->value);
                hung_ = true;
                co_return tl::unexpected(timeout_text);
            }
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stop = false;
        std::shared_ptr<base::GenerationSignal> done = base::GenerationSignal::create();
    };
    void post(std::function<void()> job);

    std::shared_ptr<State> state_;
    std::thread thread_;
    bool hung_ = false;
};

// The steps channel of one connection: many senders (step runners), one receiver (the
// deck task). Closing drops what is queued and tells the senders to stop.
class StepsChannel {
public:
    // False when the channel is closed.
    bool send(profiles::Action action);
    std::optional<profiles::Action> try_receive();
    void close();
    bool closed() const;
    // Bumped by every send and by closing.
    const std::shared_ptr<base::GenerationSignal>& signal() const { return signal_; }

private:
    mutable std::mutex mutex_;
    std::deque<profiles::Action> queue_;
    bool closed_ = false;
    std::shared_ptr<base::GenerationSignal> signal_ = base::GenerationSignal::create();
};

}  // namespace corvanel::devices::detail
