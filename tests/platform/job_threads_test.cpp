// Job threads: named threads started with work and ended when idle, lanes served in turn, a
// job that throws failing alone and reported once, a job past its time limit costing its
// thread and no more (within the spares; past them, what waits waits for a thread), bounded
// lanes that refuse at once and keep nothing of what they refuse, and a stop that joins the
// threads that serve. Time limits run on a manual clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/job_await.h"
#include "platform/base/job_threads.h"
#include "platform/base/manual_clock.h"
#include "platform/base/thread_name.h"
#include "counting_clock.h"

// The settings below leave the members they don't name at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

// A job's way of holding its thread until the test lets go, and of saying it runs.
class Gate {
public:
    // A job that says it started, then holds its thread until `open`.
    std::function<void()> job() {
        auto started = std::make_shared<std::promise<void>>();
        starts_.push_back(started->get_future());
        return [started, opened = opened_] {
            started->set_value();
            opened.wait();
        };
    }
    void wait_started(std::size_t which) { starts_.at(which).wait(); }
    void open() { open_.set_value(); }

private:
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    std::vector<std::future<void>> starts_;
};

// What the jobs did and how each ended, in the order it came.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> reports;

    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::function<void()> job(std::string line) {
        return [this, line] { add(line); };
    }
    std::function<void(JobEnd)> ended(std::string name) {
        return [this, name](JobEnd end) {
            static const char* const kEnds[] = {"done", "threw", "overran", "dropped"};
            add(name + " " + kEnds[static_cast<int>(end)]);
        };
    }
    JobThreads::Report report() {
        return [this](std::string_view what) {
            std::lock_guard lock(mutex);
            reports.emplace_back(what);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Starts the instance's threads, or refuses to as the system may, and tells when they end.
class ThreadStarts {
public:
    JobThreads::StartThread start() const {
        return [shared = shared_](std::string name, std::function<void()> work) {
            if (shared->refusing) throw std::system_error(EAGAIN, std::generic_category());
            // What the thread tells outlives the test's part, as the thread may.
            return named_thread(std::move(name), [shared, work = std::move(work)] {
                work();
                std::lock_guard lock(shared->mutex);
                ++shared->ended;
                shared->changed.notify_all();
            });
        };
    }
    void refuse(bool refusing) { shared_->refusing = refusing; }
    // Waits until `count` of the threads have ended: past the last of their steps.
    void wait_ended(std::size_t count) {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->ended >= count; });
    }

private:
    struct Shared {
        std::atomic<bool> refusing = false;
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t ended = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Waits (at most 10 s) until the instance has no thread left: they end once idle.
bool ends_idle(const JobThreads& jobs) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (jobs.census().threads() > 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until what was posted to `threads` before is done (a stop drops what waits).
template <typename Threads>
void drain(Threads& threads) {
    std::promise<void> done;
    ASSERT_EQ(threads.post([&] { done.set_value(); }), Posted::taken);
    done.get_future().wait();
}

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(JobThreads, RunsInOrderOnANamedThreadStartedWithWorkThatEndsWhenIdle) {
    Log log;
    JobThreads jobs({.name = "a pool named too long", .report = log.report()});
    EXPECT_EQ(jobs.census().threads(), 0u);  // nothing to do, no thread
    std::promise<void> last;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(jobs.post([&log, i] { log.add(std::to_string(i) + " " + this_thread_name()); }), Posted::taken);
    ASSERT_EQ(jobs.post([&] { last.set_value(); }), Posted::taken);
    last.get_future().wait();
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], std::to_string(i) + " a pool named to");
    EXPECT_TRUE(ends_idle(jobs));

    // Kept idle, the threads wait for the next job instead.
    JobThreads kept({.name = "kept", .threads = 2, .keep_idle = true, .report = log.report()});
    std::promise<void> ran;
    ASSERT_EQ(kept.post([&] { ran.set_value(); }), Posted::taken);
    ran.get_future().wait();
    kept.stop_and_join();
    EXPECT_EQ(kept.census().threads(), 0u);
    EXPECT_TRUE(log.reports.empty());
}

// Kept idle, neither the thread that ran a job nor the one keeping its limit ends once the
// limit has passed: a job after a quiet while runs on the same thread and starts none.
TEST(JobThreads, KeptIdleAJobAfterAQuietWhileStartsNoThread) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs({.name = "kept", .keep_idle = true, .limit = 5s, .clock = clock, .report = log.report()});
    const auto ran_on = [&] {
        std::promise<std::thread::id> ran;
        EXPECT_EQ(jobs.post([&] { ran.set_value(std::this_thread::get_id()); }), Posted::taken);
        return ran.get_future().get();
    };
    const auto first = ran_on();
    clock->advance(10s);  // past its limit, with no job running
    clock->wait_for_sleepers(1);  // the keeper, asleep again without a time
    auto census = jobs.census();
    EXPECT_EQ(census.idle, 1u);
    EXPECT_TRUE(census.keeping_time);
    EXPECT_EQ(ran_on(), first);
    EXPECT_EQ(jobs.census().threads(), 2u);
    jobs.stop_and_join();
    EXPECT_EQ(jobs.census().threads(), 0u);
    EXPECT_TRUE(log.reports.empty());
}

// A clock whose alarm waits first stop at a gate the test opens, so the test can move things
// between the keeper's setting its alarm and its looking at it.
class GatedAlarmClock final : public Clock {
public:
    explicit GatedAlarmClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
    MonotonicPoint monotonic_now() override { return inner_->monotonic_now(); }
    WallPoint wall_now() override { return inner_->wall_now(); }
    LocalTime to_local(WallPoint wall) override { return inner_->to_local(wall); }
    void sleep_until(MonotonicPoint deadline) override { inner_->sleep_until(deadline); }
    bool wait_until(MonotonicPoint deadline, Bell& bell) override { return inner_->wait_until(deadline, bell); }
    void wait_for_alarm(Alarm& alarm) override {
        at_gate_.set_value();
        opened_.wait();
        inner_->wait_for_alarm(alarm);
    }
    void wait_at_gate() { reached_.wait(); }
    void open() { open_.set_value(); }

private:
    std::shared_ptr<ManualClock> inner_;
    std::promise<void> at_gate_;
    std::future<void> reached_ = at_gate_.get_future();
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
};

// A job that returns within its limit just after the stop leaves the time keeper's alarm rung:
// the keeper, looking at it only then, ends, and so does the stop.
TEST(JobThreads, AJobReturningJustAfterTheStopLeavesTheKeeperToEnd) {
    auto clock = std::make_shared<GatedAlarmClock>(std::make_shared<ManualClock>());
    Log log;
    auto jobs = std::make_shared<JobThreads>(
        JobThreads::Settings{.name = "kept", .keep_idle = true, .limit = 5s, .clock = clock, .report = log.report()});
    Gate gate;
    std::promise<void> ended;
    ASSERT_EQ(jobs->post(gate.job(), {[&](JobEnd) { ended.set_value(); }}), Posted::taken);
    gate.wait_started(0);
    clock->wait_at_gate();  // the keeper set its alarm at the job's limit

    auto stopped = std::make_shared<std::promise<void>>();
    auto stop_done = stopped->get_future();
    std::thread([jobs, stopped] {
        jobs->stop_and_join();
        stopped->set_value();
    }).detach();
    while (jobs->post([] {}) != Posted::stopped) std::this_thread::yield();
    gate.open();  // the job returns within its limit, after the stop
    ended.get_future().wait();
    clock->open();
    // Failing, the stop waits for good: its thread and the instance are left behind.
    EXPECT_EQ(stop_done.wait_for(10s), std::future_status::ready);
}

// Kept idle, the thread keeping the limits sleeps through every limit a job returns within:
// a job that starts and returns in time wakes no thread but the one that runs it, however far
// the clock moves after. A job past its limit still wakes it, and is told so.
TEST(JobThreads, KeptIdleTheTimeKeeperWakesOnlyForALimitPassed) {
    auto manual = std::make_shared<ManualClock>();
    auto clock = std::make_shared<corvanel::testing::CountingClock>(manual);
    Log log;
    JobThreads jobs({.name = "kept", .keep_idle = true, .limit = 5s, .clock = clock, .report = log.report()});
    const auto run = [&](std::function<void()> job) {
        auto ended = std::make_shared<std::promise<JobEnd>>();
        auto end = ended->get_future();
        EXPECT_EQ(jobs.post(std::move(job), {[ended](JobEnd e) { ended->set_value(e); }}), Posted::taken);
        return end;
    };
    EXPECT_EQ(run([] {}).get(), JobEnd::done);
    manual->wait_for_sleepers(1);  // the keeper, asleep
    const int asleep = clock->sleeps;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run([] {}).get(), JobEnd::done);
        manual->advance(10s);
        manual->wait_for_sleepers(1);
    }
    EXPECT_EQ(clock->sleeps.load(), asleep);

    Gate gate;
    auto slow = run(gate.job());
    gate.wait_started(0);
    manual->advance(4s);
    manual->wait_for_sleepers(1);
    EXPECT_EQ(clock->sleeps.load(), asleep);
    manual->advance(1s);
    EXPECT_EQ(slow.get(), JobEnd::overran);
    manual->wait_for_sleepers(1);
    EXPECT_EQ(clock->sleeps.load(), asleep + 1);
    gate.open();
    jobs.stop_and_join();
    EXPECT_TRUE(log.reports.empty());
}

TEST(JobThreads, AJobThatThrowsFailsAloneAndIsReportedOnce) {
    Log log;
    JobThreads jobs({.name = "throwing", .report = log.report()});
    Gate gate;
    ASSERT_EQ(jobs.post(gate.job()), Posted::taken);  // the rest wait behind it
    ASSERT_EQ(jobs.post([] { throw std::runtime_error("the disk went away"); }, {log.ended("first")}),
              Posted::taken);
    ASSERT_EQ(jobs.post([] { throw 7; }, {log.ended("second")}), Posted::taken);
    std::promise<void> last;
    ASSERT_EQ(jobs.post(log.job("third ran"), {[&](JobEnd end) {
                                                   log.ended("third")(end);
                                                   last.set_value();
                                               }}),
              Posted::taken);
    gate.open();
    last.get_future().wait();
    EXPECT_EQ(log.taken(),
              (std::vector<std::string>{"first threw", "second threw", "third ran", "third done"}));
    EXPECT_EQ(log.reports, (std::vector<std::string>{"the disk went away", "an exception of no known kind"}));
    jobs.stop_and_join();
}

TEST(JobThreads, AJobPastItsLimitCostsItsThreadAndASpareServesTheRest) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs(
        {.name = "limited", .limit = 5s, .spare_threads = 1, .clock = clock, .report = log.report()});
    Gate stuck;
    ASSERT_EQ(jobs.post(stuck.job(), {log.ended("stuck")}), Posted::taken);
    ASSERT_EQ(jobs.post(log.job("a"), {log.ended("a")}), Posted::taken);
    std::promise<void> second_done;
    ASSERT_EQ(jobs.post(log.job("b"), {[&](JobEnd end) {
                                           log.ended("b")(end);
                                           second_done.set_value();
                                       }}),
              Posted::taken);
    stuck.wait_started(0);
    clock->wait_for_sleepers(1);  // the limit is kept
    clock->advance(4s);
    EXPECT_TRUE(log.taken().empty());  // within the limit, the others wait their turn
    clock->advance(1s);
    second_done.get_future().wait();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"stuck overran", "a", "a done", "b", "b done"}));
    auto census = jobs.census();
    EXPECT_EQ(census.let_go, 1u);
    EXPECT_LE(census.serving, 1u);

    // The thread let go finishes its job on its own, is told nothing more and ends, as the
    // pool has its thread.
    stuck.open();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (jobs.census().let_go > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(jobs.census().let_go, 0u);
    EXPECT_EQ(log.taken().size(), 5u);
    // With no job left that has a limit, the time is kept no longer and the threads end.
    clock->advance(5s);
    EXPECT_TRUE(ends_idle(jobs));
    EXPECT_TRUE(log.reports.empty());
}

// A caller told that its job overran may post again onto the same lane at once, even when
// the thread let go was the only one serving: the spare takes the job.
TEST(JobThreads, AJobPostedWhenItsLaneIsToldOfAnOverrunRunsOnASpare) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs({.name = "again", .limit = 5s, .spare_threads = 1, .clock = clock, .report = log.report()});
    auto lane = jobs.lane({});
    Gate stuck;
    std::promise<void> again_done;
    std::promise<Posted> again_posted;
    ASSERT_EQ(lane.post(stuck.job(), {[&](JobEnd end) {
                  log.ended("stuck")(end);
                  again_posted.set_value(
                      lane.post(log.job("again"), {[&](JobEnd) { again_done.set_value(); }}));
              }}),
              Posted::taken);
    stuck.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    ASSERT_EQ(again_posted.get_future().get(), Posted::taken);
    again_done.get_future().wait();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"stuck overran", "again"}));
    stuck.open();
    jobs.stop_and_join();
}

// Past its spares a pool whose every thread is let go keeps what waits, and what is posted
// meanwhile, for the first thread that comes back; a stop doesn't wait for threads let go.
TEST(JobThreads, PastItsSparesWhatWaitsWaitsForAThreadLetGoToComeBack) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs({.name = "spares", .limit = 5s, .spare_threads = 1, .clock = clock, .report = log.report()});
    Gate first, second;
    ASSERT_EQ(jobs.post(first.job(), {log.ended("first")}), Posted::taken);
    ASSERT_EQ(jobs.post(second.job(), {log.ended("second")}), Posted::taken);
    ASSERT_EQ(jobs.post(log.job("third"), {log.ended("third")}), Posted::taken);
    first.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    second.wait_started(0);  // on the spare
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (log.taken().size() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // Both threads are let go and no other may start: what waits waits, and a post is taken.
    ASSERT_EQ(jobs.post(log.job("fourth"), {log.ended("fourth")}), Posted::taken);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"first overran", "second overran"}));
    EXPECT_EQ(jobs.census().let_go, 2u);
    EXPECT_EQ(jobs.census().waiting, 2u);

    // The first thread back serves what waited, in order.
    first.open();
    while (log.taken().size() < 6 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"first overran", "second overran", "third", "third done",
                                                     "fourth", "fourth done"}));
    // A stop waits for the threads that serve, not for the one still let go.
    jobs.stop_and_join();
    EXPECT_EQ(jobs.census().let_go, 1u);
    EXPECT_EQ(jobs.census().serving, 0u);
    second.open();
    EXPECT_TRUE(ends_idle(jobs));
}

// While the caller of a job let go is being told, nothing takes the thread's place: neither a
// spare started by a post nor a thread let go earlier that comes back. A caller that counts
// what it lost (the key loads, each deck's hung loads) has counted it before another of its
// jobs may start.
TEST(JobThreads, NothingTakesThePlaceOfAThreadLetGoBeforeItsCallerIsTold) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs({.name = "told", .limit = 5s, .spare_threads = 2, .clock = clock, .report = log.report()});
    auto x = jobs.lane({}), y = jobs.lane({}), z = jobs.lane({}), w = jobs.lane({});
    Gate first, second;
    std::size_t serving_after_post = 99, serving_after_return = 99;
    std::promise<void> w_done;
    ASSERT_EQ(x.post(first.job(), {log.ended("x")}), Posted::taken);
    ASSERT_EQ(y.post(second.job(), {[&](JobEnd end) {
                  log.ended("y")(end);
                  // A post staffs the pool, which must not start a spare yet.
                  EXPECT_EQ(w.post(log.job("w"), {[&](JobEnd) { w_done.set_value(); }}), Posted::taken);
                  serving_after_post = jobs.census().serving;
                  // The first thread let go comes back while the pool lacks its one thread.
                  first.open();
                  const auto give_up = std::chrono::steady_clock::now() + 10s;
                  while (jobs.census().let_go > 1 && std::chrono::steady_clock::now() < give_up)
                      std::this_thread::sleep_for(1ms);
                  serving_after_return = jobs.census().serving;
                  log.add("y told");
              }}),
              Posted::taken);
    ASSERT_EQ(z.post(log.job("z")), Posted::taken);
    first.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);  // x let go: the spare takes y
    second.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);  // y let go while z waits
    w_done.get_future().wait();
    EXPECT_EQ(serving_after_post, 0u);
    EXPECT_EQ(serving_after_return, 0u);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"x overran", "y overran", "y told", "z", "w"}));
    second.open();
    jobs.stop_and_join();
    EXPECT_TRUE(log.reports.empty());
}

// A job posted in another lane while the caller of a job let go is being told, once every
// thread let go has come back and ended, is taken: the thread keeping time staffs the pool once
// it has told the caller. (Handed back as if no thread could be started, a caller that runs it
// itself would run on its own thread what may hang.)
TEST(JobThreads, AJobPostedWhileACallerIsToldAfterTheThreadsLetGoEndedIsTaken) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    ThreadStarts starts;
    JobThreads jobs({.name = "back", .limit = 5s, .spare_threads = 1, .clock = clock, .report = log.report()},
                    starts.start());
    auto other = jobs.lane({});
    Gate stuck;
    std::promise<Posted> next_posted;
    std::promise<void> next_done;
    ASSERT_EQ(jobs.post(stuck.job(), {[&](JobEnd end) {
                  log.ended("stuck")(end);
                  // Its thread comes back and ends (the first to: this one keeps time): its
                  // place isn't taken while this is told.
                  stuck.open();
                  starts.wait_ended(1);
                  EXPECT_EQ(jobs.census().let_go, 0u);
                  next_posted.set_value(other.post(log.job("next"), {[&](JobEnd) { next_done.set_value(); }}));
                  log.add("stuck told");
              }}),
              Posted::taken);
    stuck.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    ASSERT_EQ(next_posted.get_future().get(), Posted::taken);
    next_done.get_future().wait();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"stuck overran", "stuck told", "next"}));
    jobs.stop_and_join();
    EXPECT_TRUE(log.reports.empty());
}

// When the system refuses the thread the time keeper staffs the pool with once it has told
// the callers, what was posted meanwhile would wait for good: it is dropped, as a post is
// refused when no thread can start, and the pool serves again once threads start.
TEST(JobThreads, AJobKeptWhileACallerIsToldIsDroppedWhenNoThreadStartsAfter) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    ThreadStarts starts;
    JobThreads jobs({.name = "refused", .limit = 5s, .clock = clock, .report = log.report()}, starts.start());
    auto other = jobs.lane({});
    Gate stuck;
    ASSERT_EQ(jobs.post(stuck.job(), {[&](JobEnd end) {
                  log.ended("stuck")(end);
                  starts.refuse(true);
                  stuck.open();
                  starts.wait_ended(1);  // its thread, back and ended
                  EXPECT_EQ(other.post(log.job("kept"), {log.ended("kept")}), Posted::taken);
                  log.add("stuck told");
              }}),
              Posted::taken);
    stuck.wait_started(0);
    clock->wait_for_sleepers(1);
    clock->advance(5s);
    starts.wait_ended(2);  // the time keeper, done with the telling and the staffing after it
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"stuck overran", "stuck told", "kept dropped"}));
    EXPECT_EQ(jobs.census().waiting, 0u);
    EXPECT_EQ(other.post(log.job("refused")), Posted::no_thread);
    starts.refuse(false);
    drain(other);
    jobs.stop_and_join();
    EXPECT_TRUE(log.reports.empty());
}

// The processors a thread may run on are those its affinity allows (as `taskset` sets them),
// not all the machine has.
TEST(JobThreads, ThreadsCountTheProcessorsTheyMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    std::size_t pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) pinned = usable_processors();
    }).join();
    EXPECT_EQ(pinned, 1u);
}

TEST(JobThreads, ABoundedLaneRefusesPastItsBoundAndKeepsNothingOfWhatItRefuses) {
    Log log;
    JobThreads jobs({.name = "bounded", .max_waiting = 2, .report = log.report()});
    Gate gate;
    ASSERT_EQ(jobs.post(gate.job()), Posted::taken);
    gate.wait_started(0);  // running: waits no more
    ASSERT_EQ(jobs.post(log.job("1")), Posted::taken);
    std::promise<void> second;
    ASSERT_EQ(jobs.post(log.job("2"), {[&](JobEnd) { second.set_value(); }}), Posted::taken);
    for (int i = 0; i < 100; ++i) {
        auto held = std::make_shared<std::string>(1 << 20, 'x');  // a large payload
        std::weak_ptr<std::string> kept = held;
        bool told = false;
        EXPECT_EQ(jobs.post([held = std::move(held)] {}, {[&told](JobEnd) { told = true; }}), Posted::full);
        EXPECT_TRUE(kept.expired()) << "a refused job was kept";
        EXPECT_FALSE(told);
    }
    EXPECT_EQ(jobs.census().waiting, 2u);
    gate.open();
    second.get_future().wait();
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"1", "2"}));
}

TEST(JobThreads, LanesAreServedInTurnEachInItsOwnOrder) {
    Log log;
    JobThreads jobs({.name = "lanes", .report = log.report()});
    auto a = jobs.lane({});
    auto b = jobs.lane({});
    Gate gate;
    ASSERT_EQ(a.post(gate.job()), Posted::taken);
    gate.wait_started(0);
    for (const char* job : {"a1", "a2", "a3"}) ASSERT_EQ(a.post(log.job(job)), Posted::taken);
    for (const char* job : {"b1", "b2"}) ASSERT_EQ(b.post(log.job(job)), Posted::taken);
    gate.open();
    drain(a);
    // b waited for no job of a's that was asked for before its own, only for the thread.
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"b1", "a1", "b2", "a2", "a3"}));

    // A lane of one job at a time keeps its order on a pool of many threads.
    Log many;
    JobThreads pool({.name = "pool", .threads = 4, .report = many.report()});
    auto ordered = pool.lane({.at_once = 1});
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ordered.post([&many, i] {
            many.add(std::to_string(i));
            std::this_thread::yield();
            many.add(std::to_string(i));
        }),
                  Posted::taken);
    }
    drain(ordered);
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) expected.insert(expected.end(), 2, std::to_string(i));
    EXPECT_EQ(many.taken(), expected);
}

TEST(JobThreads, AStopDropsWhatWaitsAndJoinsTheJobsRunning) {
    Log log;
    auto jobs = std::make_unique<JobThreads>(JobThreads::Settings{.name = "stopping", .threads = 2, .report = log.report()});
    auto lane = jobs->lane({});
    Gate gate;
    ASSERT_EQ(jobs->post(gate.job(), {log.ended("running")}), Posted::taken);
    ASSERT_EQ(lane.post(gate.job(), {log.ended("lane running")}), Posted::taken);
    gate.wait_started(0);
    gate.wait_started(1);
    ASSERT_EQ(lane.post(log.job("never"), {log.ended("waiting")}), Posted::taken);
    auto stopping = std::async(std::launch::async, [&] { jobs->stop_and_join(); });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);  // the jobs running hold it
    gate.open();
    stopping.get();
    auto lines = log.taken();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"lane running done", "running done", "waiting dropped"}));
    EXPECT_EQ(jobs->census().threads(), 0u);
    EXPECT_EQ(jobs->post(log.job("late")), Posted::stopped);
    EXPECT_EQ(lane.post(log.job("late")), Posted::stopped);
    jobs.reset();
    EXPECT_EQ(lane.post(log.job("later")), Posted::stopped);  // the lane outlives its threads

    // Dropping a lane drops what waits in it alone.
    Log dropping;
    JobThreads pool({.name = "lanes", .report = dropping.report()});
    Gate held;
    ASSERT_EQ(pool.post(held.job(), {dropping.ended("held")}), Posted::taken);
    held.wait_started(0);
    {
        auto gone = pool.lane({});
        ASSERT_EQ(gone.post(dropping.job("gone"), {dropping.ended("gone")}), Posted::taken);
    }
    ASSERT_EQ(pool.post(dropping.job("next"), {dropping.ended("next")}), Posted::taken);
    held.open();
    drain(pool);
    EXPECT_EQ(dropping.taken(), (std::vector<std::string>{"gone dropped", "held done", "next", "next done"}));
}

TEST(JobThreads, ACoroutineAwaitsAJobsResultOrWhatKeptItFromOne) {
    auto clock = std::make_shared<ManualClock>();
    Log log;
    JobThreads jobs({.name = "awaited", .max_waiting = 1, .clock = clock, .report = log.report()});
    boost::asio::io_context io;
    std::vector<std::string> seen;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto answer = [] { return 42; };
            auto got = co_await await_job(jobs, answer);
            seen.push_back(got ? std::to_string(*got) : "failed");
            auto broken = []() -> int { throw std::runtime_error("broken"); };
            got = co_await await_job(jobs, broken);
            seen.push_back(!got && got.error() == JobEnd::threw ? "threw" : "?");
            co_return;
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"42", "threw"}));
    EXPECT_EQ(log.reports, (std::vector<std::string>{"broken"}));

    // Refused: the one thread is held and the one job that may wait waits.
    Gate gate;
    ASSERT_EQ(jobs.post(gate.job()), Posted::taken);
    gate.wait_started(0);
    ASSERT_EQ(jobs.post([] {}), Posted::taken);
    io.restart();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto never = [] { return 1; };
            auto got = co_await await_job(jobs, never);
            seen.push_back(!got && got.error() == JobEnd::dropped ? "refused" : "?");
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(seen.back(), "refused");
    gate.open();
    jobs.stop_and_join();
}

}  // namespace
}  // namespace corvanel::platform
