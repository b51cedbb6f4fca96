#pragma once

// The deck runtime's machinery, private to the deck layer: the runtime itself and its two
// workers, waits that follow the injected clock, a job thread per deck for its device I/O,
// the drawing pool with two lanes per deck for its pictures, the decks' live looks, and the
// steps channel through which a key's sequence reaches its deck task.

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
#include <stdexcept>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "base/signal.h"
#include "base/signal_asio.h"
#include "platform/base/clock.h"
#include "platform/base/job_await.h"
#include "platform/base/job_threads.h"
#include "profiles/records.h"

namespace corvanel::core {
class Shared;
}

namespace corvanel::render {
class SvgRequester;
class SvgRequestScope;
}

namespace corvanel::devices::detail {

namespace asio = boost::asio;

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
// down, and two job threads for blocking listing work. The decks' device calls and their
// drawing run on job threads of their own (`Lane`, `DrawingPool`), so what is left on the
// workers is short. Each worker has its own event loop (one loop run by two threads would
// hand every timer and signal from the thread that woke to the other), and the decks' looks
// at their live keys come from one of them (`LiveTicks`), so an idle runtime wakes as often
// as one thread would.
struct DeckRuntime {
    static constexpr std::size_t kWorkers = 2;
    std::array<DeckWorker, kWorkers> workers;
    // Listing decks and following the plug-in watch: threads while such work waits, none at idle.
    platform::JobThreads listing;

    DeckRuntime();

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

// What a caller of `run_blocking` gets when its job never gave a result: it threw (logged
// once, as the listing's job threads report it) or the threads were refused.
struct BlockingWorkFailed : std::runtime_error {
    BlockingWorkFailed() : std::runtime_error("The deck listing's work didn't end") {}
};

// Runs `job` (moved from) on the runtime's listing threads and resumes on the caller's
// executor with its result; throws `BlockingWorkFailed` when it gave none. Callers pass a
// named job: a temporary in the same expression as a co_await is not safe with every
// compiler this builds on.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F& job) {
    auto done = co_await platform::await_job(deck_runtime().listing, job);
    if (!done) throw BlockingWorkFailed();
    co_return std::move(*done);
}

// One deck connection's blocking device work (opening it, writes, picture conversion): a job
// thread of its own, `deck device`, kept while the connection lasts, that runs the calls in
// order, so that a deck whose device stops answering holds up nobody else. Each call may take
// `limit` on the deck's clock: past it the thread is let go (it finishes the call on its own when
// the device call finally returns) and the lane takes no more calls.
class Lane {
public:
    Lane(std::shared_ptr<platform::Clock> clock, std::chrono::nanoseconds limit);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Runs `job` (moved from) on the lane and gives its result, or `timeout_text` when it ran
    // past the limit (or one before it did), or a sentence that says it stopped on an
    // unexpected error.
    template <typename R>
    asio::awaitable<tl::expected<R, std::string>> run(std::function<R()>& job, const std::string& timeout_text) {
        auto done = co_await platform::await_job(threads_, job);
        if (done) co_return std::move(*done);
        if (done.error() == platform::JobEnd::threw) co_return tl::unexpected(failure_text());
        co_return tl::unexpected(timeout_text);
    }

private:
    // What the last job that threw said.
    struct Failure {
        std::mutex mutex;
        std::string what;
    };
    std::string failure_text() const;

    std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
    platform::JobThreads threads_;
};

// The threads every deck's pictures are decoded and composed on: one pool of job threads for all
// the decks of a deck watch (in the program, one), where each deck has two lanes; once started, a
// thread waits for the next key rather than ending, so a press after a quiet while is composed
// without a thread's start first. Each key is one job. A composition never waits on the file
// system, a font or a program's icon: those are key loads of their own (render/key_loads.h),
// waited for briefly, so a folder that stops answering costs no drawing thread and the pool needs
// no time limit. What waits for a thread waits in its lane; nothing is dropped but what a deck
// that went away asked for.
class DrawingPool {
public:
    // As many threads as the process may use processors, at least 2 and at most 4 (the
    // resident program keeps as many allocation arenas, `kHeapArenas` in its main.cpp).
    static std::size_t default_threads();
    explicit DrawingPool(std::size_t threads = default_threads());
    DrawingPool(const DrawingPool&) = delete;
    DrawingPool& operator=(const DrawingPool&) = delete;

    platform::JobThreads& threads() { return threads_; }
    // How many keys of one deck's page are composed at once: every thread but one, so that
    // large pictures are decoded side by side while a pressed key's look or another deck still
    // finds a thread (two decks composing pages at once may take them all: a look then waits
    // for the next key of either to end).
    std::size_t keys_at_once() const { return keys_at_once_; }

private:
    platform::JobThreads threads_;
    std::size_t keys_at_once_;
};

// One deck's lanes on the drawing pool: the looks of keys pressed and let go, in order, one at
// a time, beside its other jobs (pages, live keys, keys drawn again), started in order, up to
// `keys_at_once` at a time (a drawing that finishes before one asked earlier waits for it, see
// `DeckConnection::send_finished`). So a key being pressed is shown while a costly page is
// composed, a page's large pictures are decoded side by side, and a deck never holds every
// thread of the pool but the one its pressed keys may take. What waits in a lane holds no
// pixels: only what the jobs were given.
class DrawingLane {
public:
    explicit DrawingLane(DrawingPool& pool);
    // What still waits is dropped (each told so); a job running finishes on its own thread.
    ~DrawingLane() = default;
    DrawingLane(const DrawingLane&) = delete;
    DrawingLane& operator=(const DrawingLane&) = delete;

    // Queues `job`, behind the pressed keys' looks with `first`, behind the other jobs
    // without; `ended` is told what came of it. False when it wasn't taken (not told then).
    // Safe from any thread.
    bool post(std::function<void()> job, std::function<void(platform::JobEnd)> ended, bool first = false);

private:
    platform::JobThreads::Lane looks_;
    platform::JobThreads::Lane others_;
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
