#pragma once

// Named threads that run jobs: one thread that runs its jobs in the order they came, or a
// pool of them where each caller may have a lane of its own and the lanes are served in
// turn. Every job thread of the program is one of these, so that all of them answer alike
// how long a job may take, what becomes of a job that throws, and how the threads end:
//
// - A job that throws is reported once, through the owner's reporter (this layer has no
//   log), and fails alone: the thread goes on with the next job, and the job's caller is
//   told (`JobEnd::threw`; whatever the job held, a reply handle say, is let go unanswered).
// - A job may have a time limit, kept on the injected clock from the moment the job starts.
//   Past it the job's thread is let go: the caller is told at once (`JobEnd::overran`) and
//   the job's lane goes on with its next job, while the thread finishes the job on its own
//   and then serves again if the pool lacks a thread, or ends. While the job runs past its
//   limit another thread may be started in its place, up to `spare_threads` such threads at
//   a time, but only once the caller has been told, so that a caller that counts its jobs let
//   go has counted this one before any of its other jobs can take the place (nor does a
//   thread let go that comes back meanwhile). Past that bound no thread replaces one let go:
//   the pool goes on with the threads it has left, and once every thread it has is let go,
//   the jobs wait, and are posted, until a thread let go has finished its job and comes
//   back. Nothing is dropped for want of a thread. So a pool keeps all its threads serving
//   through as many hung jobs as it has spares and loses one for each hung job past that,
//   and one thread with no spare (a device's lane) runs nothing more until its hung job
//   returns. Only when no thread serves, none is let go and the system refuses to start one
//   is a job turned away: at its post (`Posted::no_thread`), or, for jobs taken while callers
//   of threads let go were told, once they have been (`JobEnd::dropped`).
// - A lane may bound the jobs that wait in it (those not running yet): past the bound a
//   post is refused at once (`Posted::full`) and the job is not kept, so callers that can
//   flood a lane cost no memory for what is refused; the caller turns the refusal into its
//   own sentence.
// - Threads are started when a job needs one. Unless `keep_idle`, a thread with nothing to
//   run ends, so an idle instance has no thread and costs no wake-up; with it, a thread with
//   nothing to run waits without waking until a job comes, so that a job after a quiet while
//   pays for no thread's start. The thread that keeps the limits' time is started with a job
//   that has a limit and, unless `keep_idle`, ends at the first limit it reaches with no such
//   job left running: one wake-up after such jobs, then nothing. With it, it sleeps on an
//   alarm the jobs move as they start and return (`Alarm`), so it wakes only for a limit
//   passed: jobs that return within their limits cost it no wake-up at all.
// - Dropping the instance (or a lane) drops what waits there; jobs running finish on their
//   own threads, which then end. `stop_and_join` also waits for those, except for threads let
//   go (their jobs may never return), for tests and for owners that must know the threads
//   that serve are done.
//
// Every callback (`ended`, the reporter) runs with no lock of this instance held, on the job's
// thread, the thread keeping time, or the thread that dropped the jobs; each must be short.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"

namespace corvanel::platform {

// What came of a job that was taken. Each job taken is told exactly once.
enum class JobEnd {
    done,     // it returned
    threw,    // it threw: reported once
    overran,  // it ran past its time limit and its thread was let go; what it does later isn't told
    dropped,  // it never ran: its lane was dropped, the threads were stopped, or no thread could run it
};

// Whether a job was taken; a job not taken is destroyed at once and told nothing.
enum class [[nodiscard]] Posted {
    taken,
    full,       // its lane holds as many waiting jobs as it may
    no_thread,  // no thread serves, none is let go, and the system refused to start one
    stopped,    // the instance or the lane is gone
};

struct JobOptions {
    JobOptions(std::function<void(JobEnd)> ended = {}, std::optional<std::chrono::nanoseconds> limit = {})
        : ended(std::move(ended)), limit(limit) {}
    // Told what came of the job (never for a job that wasn't taken).
    std::function<void(JobEnd)> ended;
    // The job's time limit, in place of the instance's.
    std::optional<std::chrono::nanoseconds> limit;
};

class JobThreads {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    // Given the exception's text (or a text of its own for an exception that has none).
    using Report = std::function<void(std::string_view what)>;
    // Starts one of the instance's threads, named `name`, to run `work`; throws when the
    // system refuses one.
    using StartThread = std::function<std::thread(std::string name, std::function<void()> work)>;

    struct Settings {
        // Every thread's name (at most 15 bytes are shown).
        std::string name;
        // How many threads run jobs at once (at least one).
        std::size_t threads = 1;
        // Whether a thread with nothing to run, and the one keeping the limits' time, wait for
        // the next job instead of ending.
        bool keep_idle = false;
        // How many jobs may wait in the instance's own lane.
        std::size_t max_waiting = kUnbounded;
        // Every job's time limit, unless the job gives its own; none: no limit.
        std::optional<std::chrono::nanoseconds> limit;
        // How many threads may run in place of threads let go that still run their jobs.
        std::size_t spare_threads = 0;
        // The clock limits are kept on; none: the system clock.
        std::shared_ptr<Clock> clock;
        // Told once of every job (or `ended` callback) that throws; none: standard error.
        Report report;
    };

    // How many jobs of a lane run at once (1: one after another, in order), and how many
    // may wait: a job counts as waiting from its post until a thread takes it, so a bound
    // of 0 takes nothing.
    struct LaneSettings {
        std::size_t at_once = 1;
        std::size_t max_waiting = kUnbounded;
    };

    // The inside, which the threads share with the instance (job_threads.cpp).
    struct State;
    struct LaneState;

    // A queue of its own on the instance's threads, served in turn with the other lanes:
    // a lane with a job to start waits for no other lane's jobs, only for a thread.
    // Dropping it drops what waits in it; a job running finishes on its thread.
    class Lane {
    public:
        Lane(Lane&&) noexcept = default;
        Lane& operator=(Lane&& other) noexcept;
        ~Lane();

        Posted post(std::function<void()> job, JobOptions options = {});
        // The jobs waiting in the lane (not those running).
        std::size_t waiting() const;

    private:
        friend class JobThreads;
        Lane(std::shared_ptr<State> state, std::shared_ptr<LaneState> lane);
        void close();

        std::shared_ptr<State> state_;
        std::shared_ptr<LaneState> lane_;
    };

    explicit JobThreads(Settings settings);
    // Starting its threads through `start_thread`: for tests, which refuse threads or watch
    // them end through it.
    JobThreads(Settings settings, StartThread start_thread);
    // Drops what waits; the jobs running finish on their threads, which then end.
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Posts onto the instance's own lane, which runs as many jobs at once as there are
    // threads (one thread: in order) and holds at most `max_waiting` of them.
    Posted post(std::function<void()> job, JobOptions options = {});
    // A new lane.
    Lane lane(LaneSettings settings);

    // Refuses posts from now on, drops what waits and waits until every thread of the
    // instance has ended but those let go, which end on their own once their jobs return.
    // Called from one of the instance's own jobs, it waits for the other threads.
    void stop_and_join();

    // Whether the calling thread is one of this instance's.
    bool running_here() const;

    // What the instance has now, for tests.
    struct Census {
        std::size_t serving = 0;  // threads that run jobs or wait for one
        std::size_t idle = 0;     // of those, the ones that wait
        std::size_t let_go = 0;   // threads let go that still run their jobs
        std::size_t waiting = 0;  // jobs waiting in all lanes
        bool keeping_time = false;
        std::size_t threads() const { return serving + let_go + (keeping_time ? 1 : 0); }
    };
    Census census() const;

private:
    std::shared_ptr<State> state_;
    Lane own_;
};

}  // namespace corvanel::platform
