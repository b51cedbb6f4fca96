#include "devices/deck_async.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/base/thread_name.h"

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
thread_local bool deck_worker_thread = false;
}  // namespace

bool on_deck_worker() {
    return deck_worker_thread;
}

DeckRuntime& deck_runtime() {
    // Built once, on first use, and kept for the life of the process.
    static DeckRuntime* runtime = [] {
        auto* rt = new DeckRuntime;
        rt->drawing = std::make_unique<DrawingPool>(DrawingPool::default_threads());
        for (std::size_t i = 0; i < rt->workers.size(); ++i) {
            auto& worker = rt->workers[i];
            worker.thread = platform::named_thread(fmt::format("deck worker {}", i + 1), [&worker] {
                deck_worker_thread = true;
                worker.io.run();
            });
            worker.thread.detach();
        }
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

namespace {
thread_local std::uint64_t lane_job = 0;
}  // namespace

std::uint64_t Lane::running_job() {
    return lane_job;
}

Lane::Lane() : state_(std::make_shared<State>()) {
    thread_ = platform::named_thread("deck device", [state = state_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
                if (state->jobs.empty()) return;
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            ++lane_job;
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

struct DrawingPool::LaneState {
    // Two queues, each run one job at a time in order: the jobs that go first (a pressed
    // key's look), and the others (pages, live keys).
    std::deque<std::function<void()>> first;
    std::deque<std::function<void()>> jobs;
    bool running_first = false;
    bool running_job = false;
    int queued = 0;  // its places in the pool's turn
    bool closed = false;

    // How many of its queues have a job to start: a thread's worth each.
    int startable() const {
        if (closed) return 0;
        return int(!first.empty() && !running_first) + int(!jobs.empty() && !running_job);
    }
    bool runnable() const { return startable() > 0; }
};

struct DrawingPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    // The lanes with a job to start, in turn.
    std::deque<std::shared_ptr<LaneState>> turn;

    // Puts a lane into the turn once for each of its queues with a job to start, and wakes a
    // thread for each place, so that a pressed key's look and a page posted together start
    // at once on two threads, neither waiting for the other's thread to wake first. With
    // `tell` false the caller is a thread that has just run one of its jobs and looks at the
    // turn itself: it takes the first place.
    void enter(const std::shared_ptr<LaneState>& lane, bool tell = true) {
        while (lane->queued < lane->startable()) {
            turn.push_back(lane);  // counted only once it is in, so a place it got no room for is asked for again
            ++lane->queued;
            if (tell) wake.notify_one();
            tell = true;
        }
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !turn.empty(); });
            auto lane = std::move(turn.front());
            turn.pop_front();
            --lane->queued;
            if (!lane->runnable()) continue;
            const bool from_first = !lane->first.empty() && !lane->running_first;
            auto& from = from_first ? lane->first : lane->jobs;
            auto job = std::move(from.front());
            from.pop_front();
            (from_first ? lane->running_first : lane->running_job) = true;
            // Its other queue, if it has a job to start, holds its own place in the turn and
            // starts meanwhile on another thread.
            lock.unlock();
            job();
            job = nullptr;  // what it held goes before the lane's next turn
            lock.lock();
            (from_first ? lane->running_first : lane->running_job) = false;
            enter(lane, false);
        }
    }
};

std::size_t DrawingPool::default_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

DrawingPool::DrawingPool(std::size_t threads) : state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.push_back(platform::named_thread("deck drawing", [state = state_] { state->serve(); }));
        threads_.back().detach();
    }
}

DrawingPool::~DrawingPool() = default;

DrawingLane::DrawingLane(DrawingPool& pool)
    : pool_(pool.state_), lane_(std::make_shared<DrawingPool::LaneState>()) {}

DrawingLane::~DrawingLane() {
    std::deque<std::function<void()>> dropped, dropped_first;
    {
        std::lock_guard lock(pool_->mutex);
        lane_->closed = true;
        dropped.swap(lane_->jobs);
        dropped_first.swap(lane_->first);
    }
}

void DrawingLane::post(std::vector<std::function<void()>> jobs, bool first) {
    std::lock_guard lock(pool_->mutex);
    auto& queue = first ? lane_->first : lane_->jobs;
    for (auto& job : jobs) queue.push_back(std::move(job));
    pool_->enter(lane_);
}

// The first turn of the clock's second after `at`.
static platform::Clock::MonotonicPoint second_after(platform::Clock::MonotonicPoint at) {
    return platform::Clock::MonotonicPoint(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()) +
                                           std::chrono::seconds(1));
}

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
                const bool any = std::any_of(entries_.begin(), entries_.end(),
                                             [](const auto& e) { return e.second.wanted; });
                if (!any) {
                    running_ = false;
                    co_return;
                }
            }
            co_await clock_wait_until(*clock_, next);
            next = second_after(clock_->monotonic_now());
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
