#include "platform/base/job_threads.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/thread_name.h"

namespace corvanel::platform {

namespace {

struct Entry {
    std::function<void()> job;
    JobOptions options;
};

}  // namespace

struct JobThreads::LaneState {
    explicit LaneState(LaneSettings settings) : settings(settings) {}
    LaneSettings settings;
    std::deque<Entry> waiting;
    std::size_t running = 0;  // its jobs running, one let go until its caller has been told
    std::size_t counted = 0;  // its part of the jobs there are threads wanted for
    bool in_turn = false;
    bool closed = false;
};

// Everything is kept under one lock; the threads hold the state, so it outlives the
// instance for as long as one of them runs.
struct JobThreads::State : std::enable_shared_from_this<State> {
    State(Settings given, StartThread start) : settings(std::move(given)), start(std::move(start)) {}

    // A job being run.
    struct Running {
        std::optional<Clock::MonotonicPoint> deadline;
        std::function<void(JobEnd)> ended;
        std::shared_ptr<LaneState> lane;
        bool let_go = false;    // past its limit: its thread no longer counts as serving
        bool returned = false;  // it returned: no longer a limit to keep
    };

    Settings settings;
    StartThread start;  // none: a named thread
    mutable std::mutex mutex;
    std::condition_variable woken;     // idle threads wait on it
    std::condition_variable all_gone;  // stop_and_join waits on it
    std::deque<std::shared_ptr<LaneState>> turn;  // lanes with a job to start, in turn
    std::vector<std::weak_ptr<LaneState>> lanes;
    std::list<Running> running;
    std::size_t startable = 0;   // jobs that could start now, over all lanes
    std::size_t unassigned = 0;  // serving threads awake that hold no job
    std::size_t idle = 0;        // serving threads waiting on `woken`
    std::size_t wakes = 0;       // wakes handed to idle threads not yet taken
    // Of those, the ones not yet signalled: signalled once the lock is let go (`wake_idle`), so
    // that a thread woken doesn't find the lock still held and sleep again on it at once.
    std::size_t to_signal = 0;
    std::size_t serving = 0;
    std::size_t let_go = 0;
    // Threads let go whose callers are being told so: until they have been, no thread takes
    // their places, so that a caller counting what it has lost has counted them first.
    std::size_t being_told = 0;
    std::size_t alive = 0;  // every thread started that hasn't ended, the timekeeper included
    bool stopped = false;
    bool keeping_time = false;
    // The earliest limit kept, the time the thread keeping them wakes at: moved as jobs start
    // and return without waking it, so a job that returns within its limit costs it no wake-up.
    Clock::MonotonicPoint keeping_until = Clock::forever;
    Alarm time_alarm;

    void report(std::string_view what) const {
        try {
            if (settings.report) return settings.report(what);
            std::fputs(fmt::format("{}: a job stopped on an unexpected error: {}\n", settings.name, what).c_str(),
                       stderr);
        } catch (...) {
            // A reporter that fails reports nothing.
        }
    }

    void tell(std::function<void(JobEnd)>& ended, JobEnd end) const {
        if (!ended) return;
        try {
            ended(end);
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("an exception of no known kind");
        }
        ended = nullptr;
    }

    void tell_dropped(std::vector<Entry>& dropped) const {
        for (auto& entry : dropped) {
            tell(entry.options.ended, JobEnd::dropped);
            entry.job = nullptr;
        }
        dropped.clear();
    }

    std::size_t startable_in(const LaneState& lane) const {
        if (lane.closed || stopped) return 0;
        const std::size_t room = lane.settings.at_once > lane.running ? lane.settings.at_once - lane.running : 0;
        return std::min(lane.waiting.size(), room);
    }

    // Brings the lane's part of `startable` up to date and gives it a place in the turn when
    // it has a job to start.
    void recount(const std::shared_ptr<LaneState>& lane) {
        const std::size_t now = startable_in(*lane);
        startable = startable - lane->counted + now;
        lane->counted = now;
        if (now > 0 && !lane->in_turn) {
            turn.push_back(lane);
            lane->in_turn = true;
        }
    }

    bool can_start() const {
        const std::size_t threads = settings.threads;
        return !stopped && serving + being_told < threads && serving + let_go < threads + settings.spare_threads;
    }

    // Jobs could start, yet, after `staff`, no thread serves, none let go will come back, and
    // no caller of one is being told (whose telling staffs the pool again): the system started
    // no thread, and nothing would ever run them.
    bool none_will_serve() const { return serving == 0 && let_go == 0 && being_told == 0 && startable > 0; }

    // Starts one of the instance's threads; throws when the system won't.
    void start_thread(std::function<void()> work) const {
        if (start) return start(settings.name, std::move(work)).detach();
        named_thread(settings.name, std::move(work)).detach();
    }

    // A serving thread more; false when the system won't start one.
    bool start_serving() {
        try {
            start_thread([self = shared_from_this()] { self->serve(); });
        } catch (...) {
            return false;
        }
        ++serving;
        ++unassigned;
        ++alive;
        return true;
    }

    // Wakes or starts a thread for each job that could start and has none coming for it.
    void staff() {
        while (startable > unassigned) {
            if (idle > 0) {
                --idle;
                ++unassigned;
                ++wakes;
                ++to_signal;
                continue;
            }
            if (!can_start() || !start_serving()) return;
        }
    }

    void drop_waiting(std::vector<Entry>& dropped) {
        for (auto& weak : lanes) {
            const auto lane = weak.lock();
            if (!lane) continue;
            for (auto& entry : lane->waiting) dropped.push_back(std::move(entry));
            lane->waiting.clear();
            recount(lane);
        }
        std::erase_if(lanes, [](const std::weak_ptr<LaneState>& lane) { return lane.expired(); });
    }

    Posted post(const std::shared_ptr<LaneState>& lane, Entry& entry) {
        if (stopped || lane->closed) return Posted::stopped;
        if (lane->waiting.size() >= lane->settings.max_waiting) return Posted::full;
        lane->waiting.push_back(std::move(entry));
        recount(lane);
        staff();
        if (none_will_serve()) {
            // The system started no thread and none let go will come back to serve: nothing
            // would ever run the job, so it goes back to its caller. With threads let go, it
            // waits for the first of them to come back; while the callers of threads let go are
            // told (those threads may have come back and ended meanwhile, or a job can't start
            // yet because its lane's job was just let go), it waits too: the thread keeping
            // time staffs the pool once it has told them (and drops it if no thread can start).
            entry = std::move(lane->waiting.back());
            lane->waiting.pop_back();
            recount(lane);
            return Posted::no_thread;
        }
        return Posted::taken;
    }

    // The next job in turn, counted as running in its lane.
    std::optional<std::pair<Entry, std::shared_ptr<LaneState>>> take() {
        while (!turn.empty()) {
            auto lane = std::move(turn.front());
            turn.pop_front();
            lane->in_turn = false;
            if (startable_in(*lane) == 0) continue;
            Entry entry = std::move(lane->waiting.front());
            lane->waiting.pop_front();
            ++lane->running;
            recount(lane);  // back into the turn, behind the others, when it has more to start
            return std::make_pair(std::move(entry), std::move(lane));
        }
        return std::nullopt;
    }

    // Has the time kept until `deadline`, starting the thread that keeps it when none runs.
    void keep_time(Clock::MonotonicPoint deadline) {
        if (keeping_time) {
            if (deadline < keeping_until) {
                keeping_until = deadline;
                time_alarm.set(deadline);
            }
            return;
        }
        try {
            start_thread([self = shared_from_this()] { self->keep_limits(); });
        } catch (...) {
            return;  // tried again when the next job with a limit starts
        }
        keeping_time = true;
        keeping_until = deadline;
        ++alive;
    }

    // Refuses posts from now on, drops what waits, and has the idle threads and the one
    // keeping time end.
    void stop() {
        std::vector<Entry> dropped;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            drop_waiting(dropped);
            woken.notify_all();
            if (keeping_time) time_alarm.ring();
        }
        tell_dropped(dropped);
    }

    void ended_thread(std::unique_lock<std::mutex>& lock) {
        --alive;
        lock.unlock();
        all_gone.notify_all();
    }

    // A job whose limit was kept returned within it: the thread keeping time wakes at the
    // next limit left, or, kept idle, at none. Without `keep_idle` it still wakes at the limit
    // the job had, to end there when none is left. Once stopped, the alarm stays rung: a job
    // returning after the stop must not put the keeper back to sleep for good.
    void kept_limit_returned() {
        if (!keeping_time || stopped) return;
        std::optional<Clock::MonotonicPoint> next;
        for (const auto& job : running)
            if (job.deadline && !job.let_go && !job.returned) next = next ? std::min(*next, *job.deadline) : *job.deadline;
        if (!next && !settings.keep_idle) return;
        keeping_until = next.value_or(Clock::forever);
        time_alarm.set(keeping_until);
    }

    // Signals the idle threads `staff` woke; with the lock held, it only takes their count, to
    // be signalled once the lock is let go.
    std::size_t take_signals() { return std::exchange(to_signal, 0); }
    void signal(std::size_t count) {
        for (; count > 0; --count) woken.notify_one();
    }

    void serve();
    void keep_limits();
};

namespace {
// The instance whose thread this is, if any.
thread_local const JobThreads::State* this_threads = nullptr;
}  // namespace

void JobThreads::State::serve() {
    this_threads = this;
    std::unique_lock lock(mutex);
    bool serving_now = true;
    for (;;) {
        if (stopped) break;
        auto picked = take();
        if (!picked) {
            if (!settings.keep_idle) break;
            --unassigned;
            ++idle;
            woken.wait(lock, [this] { return wakes > 0 || stopped; });
            if (wakes > 0) {
                --wakes;  // the waker counted this thread as awake
            } else {
                --idle;
                ++unassigned;
            }
            continue;
        }
        --unassigned;
        auto& [entry, lane] = *picked;
        const auto limit = entry.options.limit ? entry.options.limit : settings.limit;
        std::optional<Clock::MonotonicPoint> deadline;
        if (limit) deadline = settings.clock->monotonic_now() + *limit;
        const auto record =
            running.insert(running.end(), Running{deadline, std::move(entry.options.ended), std::move(lane)});
        if (deadline) keep_time(*deadline);
        lock.unlock();

        JobEnd end = JobEnd::done;
        try {
            entry.job();
        } catch (const std::exception& e) {
            end = JobEnd::threw;
            report(e.what());
        } catch (...) {
            end = JobEnd::threw;
            report("an exception of no known kind");
        }
        entry.job = nullptr;  // what the job held goes before its caller is told

        lock.lock();
        record->returned = true;
        const bool was_let_go = record->let_go;
        if (record->deadline && !was_let_go) kept_limit_returned();
        auto ended = std::move(record->ended);
        if (!was_let_go && ended) {
            // Told before the lane's next job may start, so a lane's ends come in its order.
            lock.unlock();
            tell(ended, end);
            lock.lock();
        }
        auto held_lane = std::move(record->lane);
        running.erase(record);
        if (was_let_go) {
            --let_go;
            if (stopped || serving + being_told >= settings.threads) {
                serving_now = false;
                lock.unlock();
                held_lane.reset();
                lock.lock();
                break;
            }
            ++serving;  // back in the pool, which lacks a thread
        } else {
            --held_lane->running;
            recount(held_lane);
        }
        ++unassigned;
        staff();
        const auto signals = take_signals();
        lock.unlock();
        signal(signals);
        held_lane.reset();
        lock.lock();
    }
    if (serving_now) {
        --serving;
        --unassigned;
    }
    ended_thread(lock);
}

void JobThreads::State::keep_limits() {
    this_threads = this;
    std::unique_lock lock(mutex);
    while (!stopped) {
        const auto now = settings.clock->monotonic_now();
        std::optional<Clock::MonotonicPoint> next;
        std::vector<std::function<void(JobEnd)>> overran;
        std::vector<std::shared_ptr<LaneState>> freed;
        for (auto& job : running) {
            if (!job.deadline || job.let_go || job.returned) continue;
            if (*job.deadline > now) {
                next = next ? std::min(*next, *job.deadline) : *job.deadline;
                continue;
            }
            // Past its limit: its thread is let go.
            job.let_go = true;
            overran.push_back(std::move(job.ended));
            freed.push_back(job.lane);
            --serving;
            ++let_go;
            ++being_told;
        }
        if (!overran.empty()) {
            // Its caller is told before its lane goes on without it, so a lane's ends come
            // in its order, and before another thread takes its place.
            lock.unlock();
            for (auto& ended : overran) tell(ended, JobEnd::overran);
            lock.lock();
            being_told -= overran.size();
            for (const auto& lane : freed) {
                --lane->running;
                recount(lane);
            }
            // Past the spares, what waits waits for a thread let go to come back. With no
            // thread serving, none let go, and none the system will start, nothing would ever
            // run what was kept while the callers were told: it is dropped, as a post then
            // is refused.
            staff();
            std::vector<Entry> dropped;
            if (none_will_serve()) drop_waiting(dropped);
            const auto signals = take_signals();
            lock.unlock();
            signal(signals);
            tell_dropped(dropped);
            freed.clear();
            lock.lock();
            continue;
        }
        if (!next && !settings.keep_idle) break;
        // Kept idle, it sleeps without a time until a job with a limit starts.
        keeping_until = next.value_or(Clock::forever);
        time_alarm.set(keeping_until);
        lock.unlock();
        settings.clock->wait_for_alarm(time_alarm);
        lock.lock();
    }
    keeping_time = false;
    ended_thread(lock);
}

JobThreads::Lane::Lane(std::shared_ptr<State> state, std::shared_ptr<LaneState> lane)
    : state_(std::move(state)), lane_(std::move(lane)) {}

JobThreads::Lane& JobThreads::Lane::operator=(Lane&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        lane_ = std::move(other.lane_);
    }
    return *this;
}

JobThreads::Lane::~Lane() { close(); }

void JobThreads::Lane::close() {
    if (!state_ || !lane_) return;
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(state_->mutex);
        lane_->closed = true;
        for (auto& entry : lane_->waiting) dropped.push_back(std::move(entry));
        lane_->waiting.clear();
        state_->recount(lane_);
    }
    state_->tell_dropped(dropped);
    lane_.reset();
}

Posted JobThreads::Lane::post(std::function<void()> job, JobOptions options) {
    Entry entry{std::move(job), std::move(options)};
    if (!state_ || !lane_) return Posted::stopped;
    Posted posted;
    std::size_t signals = 0;
    {
        std::lock_guard lock(state_->mutex);
        posted = state_->post(lane_, entry);
        signals = state_->take_signals();
    }
    state_->signal(signals);
    return posted;
    // A job not taken is destroyed here, after the lock.
}

std::size_t JobThreads::Lane::waiting() const {
    if (!state_ || !lane_) return 0;
    std::lock_guard lock(state_->mutex);
    return lane_->waiting.size();
}

namespace {

JobThreads::Settings normalised(JobThreads::Settings settings) {
    settings.threads = std::max<std::size_t>(settings.threads, 1);
    // The system clock lives as long as the process: not owned.
    if (!settings.clock) settings.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &system_clock());
    return settings;
}

}  // namespace

JobThreads::JobThreads(Settings settings) : JobThreads(std::move(settings), {}) {}

JobThreads::JobThreads(Settings settings, StartThread start_thread)
    : state_(std::make_shared<State>(normalised(std::move(settings)), std::move(start_thread))),
      own_(lane({state_->settings.threads, state_->settings.max_waiting})) {}

JobThreads::~JobThreads() { state_->stop(); }

Posted JobThreads::post(std::function<void()> job, JobOptions options) {
    return own_.post(std::move(job), std::move(options));
}

JobThreads::Lane JobThreads::lane(LaneSettings settings) {
    settings.at_once = std::max<std::size_t>(settings.at_once, 1);
    auto lane = std::make_shared<LaneState>(settings);
    {
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->lanes, [](const std::weak_ptr<LaneState>& held) { return held.expired(); });
        state_->lanes.push_back(lane);
    }
    return Lane(state_, std::move(lane));
}

void JobThreads::stop_and_join() {
    state_->stop();
    std::unique_lock lock(state_->mutex);
    const std::size_t self = running_here() ? 1 : 0;
    // Threads let go are not waited for: their jobs may never return. Each ends on its own
    // once its job does, holding what it shares with the instance.
    state_->all_gone.wait(lock, [&] { return state_->alive <= self + state_->let_go; });
}

bool JobThreads::running_here() const { return this_threads == state_.get(); }

JobThreads::Census JobThreads::census() const {
    std::lock_guard lock(state_->mutex);
    Census census;
    census.serving = state_->serving;
    census.idle = state_->idle;
    census.let_go = state_->let_go;
    census.keeping_time = state_->keeping_time;
    for (const auto& weak : state_->lanes)
        if (const auto lane = weak.lock()) census.waiting += lane->waiting.size();
    return census;
}

}  // namespace corvanel::platform
