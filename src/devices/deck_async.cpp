/*
 * Starts the deck workers' event loops on the first `deck_runtime` call and supplies what deck
 * tasks use beside them: job threads for device calls and drawing, the once-a-second looks and the
 * steps channel. `tasks_mutex` guards both the task counts and the workers' deck counts, so each
 * `task_started` needs its `task_ended` and each `place_deck` its `leave`. Results cross threads
 * as callbacks or signal bumps, and the signals here are bumped with no lock of this code held.
 */
#include "devices/deck_async.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "log/log.h"
#include "platform/base/thread_name.h"
#include "render/svg_rasterizer.h"

namespace corvanel::devices::detail {

void DeckRuntime::task_started(const core::Shared* shared) {
    std::lock_guard lock(tasks_mutex);
    ++tasks[shared];
}

// Drops the entry at zero, so the map holds only shared states that still have tasks. The notify
// follows the unlock, so a woken waiter doesn't run straight into the held mutex.
void DeckRuntime::task_ended(const core::Shared* shared) {
    {
        std::lock_guard lock(tasks_mutex);
        if (--tasks[shared] <= 0) tasks.erase(shared);
    }
    tasks_changed.notify_all();
}

// Picks and counts under one lock, so two decks placed at the same moment see each other. A tie
// goes to the earlier worker: counts 1 and 1 give the first, then 2 and 1 give the second.
DeckWorker& DeckRuntime::place_deck() {
    std::lock_guard lock(tasks_mutex);
    DeckWorker* least = &workers[0];
    for (auto& worker : workers)
        if (worker.decks < least->decks) least = &worker;
    ++least->decks;
    return *least;
}

void DeckRuntime::leave(DeckWorker& worker) {
    std::lock_guard lock(tasks_mutex);
    --worker.decks;
}

namespace {
// Set by each worker thread before it enters its loop; it stays false on every other thread.
thread_local bool deck_worker_thread = false;
}  // namespace

bool on_deck_worker() {
    return deck_worker_thread;
}

namespace {

platform::JobThreads::Settings listing_threads() {
    return {.name = "deck listing",
            .threads = 2,
            .keep_idle = false,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = std::nullopt,
            .spare_threads = 0,
            .clock = nullptr,
            .report = log::unexpected_error_logger("Looking for decks")};
}

platform::JobThreads::Settings device_thread(std::shared_ptr<platform::Clock> clock, std::chrono::nanoseconds limit,
                                             platform::JobThreads::Report report) {
    // Kept while the connection lasts, so that a press after a quiet while is sent without a
    // thread's start first.
    return {.name = "deck device",
            .threads = 1,
            .keep_idle = true,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = limit,
            .spare_threads = 0,
            .clock = std::move(clock),
            .report = std::move(report)};
}

platform::JobThreads::Settings drawing_threads(std::size_t threads) {
    // Kept once started, so that a press after a quiet while is composed without a thread's
    // start first.
    return {.name = "deck drawing",
            .threads = threads,
            .keep_idle = true,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = std::nullopt,
            .spare_threads = 0,
            .clock = nullptr,
            .report = log::unexpected_error_logger("Drawing a key")};
}

}  // namespace

DeckRuntime::DeckRuntime() : listing(listing_threads()) {}

DeckRuntime& deck_runtime() {
    // Built once, on first use, and kept for the life of the process.
    static DeckRuntime* runtime = [] {
        // Never deleted, because the detached worker threads go on using `rt->workers` by
        // reference until the process ends.
        auto* rt = new DeckRuntime;
        for (std::size_t i = 0; i < rt->workers.size(); ++i) {
            auto& worker = rt->workers[i];
            worker.thread = platform::named_thread(fmt::format("deck worker {}", i + 1), [&worker] {
                deck_worker_thread = true;
                // Doesn't return when the loop runs dry: the worker's `work` guard counts as
                // outstanding work.
                worker.io.run();
            });
            worker.thread.detach();
        }
        return rt;
    }();
    return *runtime;
}

// Reads the clock again after each timer, since a timer's end alone doesn't prove that the
// deadline was reached. A cancelled wait returns just as a completed one does, so a caller that
// must know which it was has to look at the clock itself.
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

// The report holds the failure record by shared pointer, not the lane, so a thread let go after
// its time limit can still write there once the lane is gone. `failure_` has to stay declared
// before `threads_`, as it is copied while `threads_` is being built.
Lane::Lane(std::shared_ptr<platform::Clock> clock, std::chrono::nanoseconds limit)
    : threads_(device_thread(std::move(clock), limit, [failure = failure_](std::string_view what) {
          std::lock_guard lock(failure->mutex);
          failure->what = what;
      })) {}

std::string Lane::failure_text() const {
    std::lock_guard lock(failure_->mutex);
    return fmt::format("A device call stopped on an unexpected error: {}", failure_->what);
}

std::size_t DrawingPool::default_threads() {
    // One processor gives 2 threads, three give 3 and sixteen give 4.
    return std::clamp<std::size_t>(platform::usable_processors(), 2, 4);
}

// Four threads give 3 keys at once; a pool of one thread still gives 1, since the count is raised
// to 2 before one is taken off.
DrawingPool::DrawingPool(std::size_t threads)
    : threads_(drawing_threads(threads)), keys_at_once_(std::max<std::size_t>(threads, 2) - 1) {}

DrawingLane::DrawingLane(DrawingPool& pool)
    : looks_(pool.threads().lane({})), others_(pool.threads().lane({.at_once = pool.keys_at_once()})) {}

bool DrawingLane::post(std::function<void()> job, std::function<void(platform::JobEnd)> ended, bool first) {
    return (first ? looks_ : others_).post(std::move(job), platform::JobOptions(std::move(ended))) ==
           platform::Posted::taken;
}

// The first turn of the clock's second after `at`.
static platform::Clock::MonotonicPoint second_after(platform::Clock::MonotonicPoint at) {
    // Strictly later than `at`: 12.3 s and exactly 12 s both give 13 s. These are seconds of the
    // monotonic clock, not of the time of day.
    return platform::Clock::MonotonicPoint(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()) +
                                           std::chrono::seconds(1));
}

// The handle's pointer is the entry's number in disguise and must never be dereferenced. Numbers
// start at 1, so it is never null. Its deleter removes the entry and holds this object alive until
// the last handle is gone.
std::shared_ptr<void> LiveTicks::join(Look look, std::shared_ptr<base::GenerationSignal> nudge) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        entries_.emplace(id, Entry{std::move(look), std::move(nudge)});
    }
    auto self = shared_from_this();
    return std::shared_ptr<void>(reinterpret_cast<void*>(id), [self](void* p) {
        self->leave(reinterpret_cast<std::uint64_t>(p));
    });
}

void LiveTicks::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

// Does nothing for an entry that has left or whose wish is unchanged. `running_` is set under the
// lock, so two decks that want looks at the same moment start one ticking coroutine, not two.
void LiveTicks::want(const std::shared_ptr<void>& handle, bool wanted) {
    const auto id = reinterpret_cast<std::uint64_t>(handle.get());
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id);
        if (found == entries_.end() || found->second.wanted == wanted) return;
        found->second.wanted = wanted;
        if (wanted && !running_) running_ = start = true;
    }
    if (start) asio::co_spawn(deck_runtime().first().io, run(), asio::detached);
}

asio::awaitable<void> LiveTicks::run() {
    auto self = shared_from_this();
    try {
        auto next = second_after(clock_->monotonic_now());
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // The check and the clearing of `running_` share one lock. A `want` that comes
                // before is seen here, and one that comes after finds `running_` false and starts
                // a new run.
                const bool any = std::any_of(entries_.begin(), entries_.end(),
                                             [](const auto& e) { return e.second.wanted; });
                if (!any) {
                    running_ = false;
                    co_return;
                }
            }
            co_await clock_wait_until(*clock_, next);
            // Counted from the time now, so missed seconds are not made up. If looks begun at 10.0
            // last until 12.4, the pass due at 11 runs at once and the next is due at 13.
            next = second_after(clock_->monotonic_now());
            // Copied so that the looks run without the lock and can't hold up `join`, `want` or
            // `leave`. A deck that leaves meanwhile may therefore be looked at once more after its
            // handle is gone.
            std::vector<std::pair<Look, std::shared_ptr<base::GenerationSignal>>> looks;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [id, entry] : entries_)
                    if (entry.wanted) looks.emplace_back(entry.look, entry.nudge);
            }
            for (const auto& [look, nudge] : looks)
                if (look()) nudge->bump();
        }
    } catch (...) {
        // A runtime failure: the decks look no more until one wants looks again.
    }
    std::lock_guard lock(mutex_);
    running_ = false;
}

// The closed check and the push share one lock, so no action can slip into the queue after `close`
// has emptied it.
bool StepsChannel::send(profiles::Action action) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(action));
    }
    signal_->bump();
    return true;
}

// None means empty or closed alike; `closed` tells the two apart.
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
    // Wakes the receiver although nothing is queued, so that it can notice the closing.
    signal_->bump();
}

bool StepsChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace corvanel::devices::detail
