#pragma once

// The deck runtime's machinery, private to the deck layer: the runtime itself and its two
// workers, waits that follow the injected clock, a blocking lane per deck for its device I/O,
// the drawing pool with a lane per deck for its pictures, the decks' live looks, and the steps
// channel through which a key's sequence reaches its deck task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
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
#include "platform/base/thread_pool.h"
#include "profiles/records.h"

namespace corvanel::core {
class Shared;
}

namespace corvanel::devices::detail {

namespace asio = boost::asio;

class DrawingPool;

// One worker of the deck runtime: a thread running an event loop of its own. Deck tasks
// are placed on the worker that serves fewer of them, so a deck whose handler runs long
// holds up only the decks that share its worker.
struct DeckWorker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    int decks = 0;  // deck tasks placed here, under the runtime's tasks_mutex
};

// The one runtime all deck work runs on: two workers, built on first use and never shut
// down, a small pool for blocking listing work, and the pool the decks' pictures are drawn
// on. The decks' device calls and their drawing run on lanes of their own, so what is left
// on the workers is short. Each worker has its own event loop (one loop run by two threads
// would hand every timer and signal from the thread that woke to the other), and the decks'
// looks at their live keys come from one of them (`LiveTicks`), so an idle runtime wakes as
// often as one thread would.
struct DeckRuntime {
    static constexpr std::size_t kWorkers = 2;
    std::array<DeckWorker, kWorkers> workers;
    platform::NamedThreadPool blocking{2, "deck listing"};
    std::unique_ptr<DrawingPool> drawing;

    // Deck tasks (and watch tasks) alive per shared state, for quitting and for tests.
    std::mutex tasks_mutex;
    std::condition_variable tasks_changed;
    std::map<const core::Shared*, int> tasks;
    // What each started deck watch was given, for the rescans after a model reload.
    std::map<const core::Shared*, std::weak_ptr<const void>> contexts;

    void task_started(const core::Shared* shared);
    void task_ended(const core::Shared* shared);

    // The worker that runs the watch tasks, rescans and live looks.
    DeckWorker& first() { return workers[0]; }
    // The worker a new deck task runs on (the one with fewer decks), counted as placed
    // there until `leave`.
    DeckWorker& place_deck();
    void leave(DeckWorker& worker);
};

DeckRuntime& deck_runtime();

// Whether the calling thread is one of the deck runtime's workers, where nothing may block
// (debug builds assert it where blocking work runs).
bool on_deck_worker();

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

    // The number of the job the calling thread runs for its lane (each lane counts from 1),
    // 0 on any other thread: what a device saw in one trip to the lane shares a number.
    static std::uint64_t running_job();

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

// The threads every deck's pictures are read, decoded, composed on: a bounded pool shared by
// all decks, where each deck has a lane of its own. A lane runs its jobs in order, one at a
// time, except that the jobs posted with `first` (a pressed key's look) run in an order of
// their own beside the others, so that a key being pressed is shown while a costly page is
// composed. Lanes with a job to start are served in turn, so a deck whose pictures take long
// holds at most two threads, one job of each of its queues, and never another deck's lane.
// What waits in a lane holds no pixels: only what the jobs were given.
class DrawingPool {
public:
    // At most 4 threads, fewer on a machine with fewer cores, never below 2.
    static std::size_t default_threads();
    explicit DrawingPool(std::size_t threads);
    ~DrawingPool();
    DrawingPool(const DrawingPool&) = delete;
    DrawingPool& operator=(const DrawingPool&) = delete;

    std::size_t threads() const { return threads_.size(); }

    struct LaneState;
    struct State;

private:
    friend class DrawingLane;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// One deck's lane on the drawing pool.
class DrawingLane {
public:
    explicit DrawingLane(DrawingPool& pool);
    // What still waits is dropped; a job running finishes on its own thread.
    ~DrawingLane();
    DrawingLane(const DrawingLane&) = delete;
    DrawingLane& operator=(const DrawingLane&) = delete;

    // Queues `jobs` in order, all at once: behind the pressed keys' looks with `first`,
    // behind the other jobs without.
    void post(std::vector<std::function<void()>> jobs, bool first = false);

private:
    std::shared_ptr<DrawingPool::State> pool_;
    std::shared_ptr<DrawingPool::LaneState> lane_;
};

// The decks' looks at their live keys, once a second on the turn of the clock's second, all
// on one worker: a deck whose live keys show what they showed is not woken at all, so decks
// on both workers cost one wake-up a second between them. Each deck says whether it wants
// looks (it is awake and shows live keys); with none wanting them, nothing ticks.
class LiveTicks : public std::enable_shared_from_this<LiveTicks> {
public:
    // Runs on the ticking worker: true when the deck's live keys would show something else
    // than they show.
    using Look = std::function<bool()>;

    explicit LiveTicks(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

    // Enters a deck: while it wants looks, `look` runs once a second and `nudge` is bumped
    // when it says so. The deck is in the looks while the handle lives.
    std::shared_ptr<void> join(Look look, std::shared_ptr<base::GenerationSignal> nudge);
    // Whether the deck of `handle` wants looks now.
    void want(const std::shared_ptr<void>& handle, bool wanted);

private:
    struct Entry {
        Look look;
        std::shared_ptr<base::GenerationSignal> nudge;
        bool wanted = false;
    };
    asio::awaitable<void> run();
    void leave(std::uint64_t id);

    std::shared_ptr<platform::Clock> clock_;
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
    bool running_ = false;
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
