#include "platform/process/helper_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/thread_name.h"
#include "platform/process/capture_spawn.h"
#include "platform/base/files.h"
#include "platform/base/poll_timeout.h"
#include "platform/process/process_stat.h"
#include "platform/process/spawn_setup.h"


namespace corvanel::platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kLengthBytes = 8;
// The longest ready frame read; a longer one is from another build.
constexpr std::uint64_t kMaxReadyBytes = 256;
// A helper past its deadline that had the processor for less than this share of the time was
// stopped or starved, not drawing.
constexpr int kDrawingShareDivisor = 10;

std::array<std::uint8_t, kLengthBytes> length_bytes(std::uint64_t length) {
    std::array<std::uint8_t, kLengthBytes> out{};
    for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::uint64_t length_of(const std::array<std::uint8_t, kLengthBytes>& bytes) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) length |= std::uint64_t{bytes[i]} << (8 * i);
    return length;
}

// The longest single poll on the way to a deadline.
constexpr std::chrono::milliseconds kLongestPoll{1'000'000};

// Something to do while waiting for a descriptor: `rang` runs whenever the eventfd `bell`
// has been written to (and is emptied).
struct Meanwhile {
    int bell = -1;
    std::function<void()> rang;
};

// Waits until `fd` is ready for `events` or the deadline; false at the deadline.
bool wait_ready(int fd, short events, Steady::time_point deadline, const Meanwhile& meanwhile = {}) {
    for (;;) {
        const int wait = poll_timeout_ms(deadline, kLongestPoll);
        if (wait == 0) return false;
        std::array<pollfd, 2> entries{pollfd{fd, events, 0}, pollfd{meanwhile.bell, POLLIN, 0}};
        const int ready = ::poll(entries.data(), meanwhile.bell < 0 ? 1 : 2, wait);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && entries[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(meanwhile.bell, &count, sizeof count);
            meanwhile.rang();
        }
        if (ready > 0 && entries[0].revents != 0) return true;
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE on the writing thread. The link's
// thread keeps it blocked and takes a raised one back, so that the write fails with EPIPE
// and nothing else happens.
void take_back_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, Steady::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline)) return false;
        } else {
            if (n < 0 && errno == EPIPE) take_back_sigpipe();
            return false;
        }
    }
    return true;
}

enum class Read {
    done,
    ended,  // the helper closed its output, or reading failed
    late,   // the deadline came first
};

Read read_all(int fd, std::span<std::uint8_t> bytes, Steady::time_point deadline, const Meanwhile& meanwhile = {}) {
    while (!bytes.empty()) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLIN, deadline, meanwhile))
                return Steady::now() >= deadline ? Read::late : Read::ended;
        } else {
            return Read::ended;
        }
    }
    return Read::done;
}

}  // namespace

struct ProcessHelperLink::Impl {
    explicit Impl(HelperLinkOptions o) : options(std::move(o)) {}

    struct Job {
        std::span<const std::uint8_t> request;
        std::uint64_t max_answer = 0;
        const std::function<bool(std::vector<std::uint8_t>&)>* take = nullptr;
        HelperCall outcome = HelperCall::unavailable;
        std::exception_ptr thrown;  // by `take`
        bool done = false;
    };

    HelperLinkOptions options;
    std::mutex mutex;
    std::condition_variable wake;      // the worker: a job or the end
    std::condition_variable finished;  // the callers: a job done
    std::deque<Job*> jobs;
    bool start_wanted = false;  // a start without a request
    bool stopping = false;
    std::thread worker;
    std::atomic<pid_t> running_pid{-1};
    std::atomic<bool> helper_ready{false};  // the running helper has said it is ready

    // The worker's own.
    std::string last_start_failure;  // logged; empty once a helper has started
    int failed_starts = 0;           // in a row
    // Until when no helper is started after a start that failed, as a count of the steady
    // clock's ticks (the lowest count: none); read by `held_back` from any thread.
    static constexpr Steady::rep kNoWait = std::numeric_limits<Steady::rep>::min();
    std::atomic<Steady::rep> no_start_before{kNoWait};
    void hold_starts_until(Steady::time_point until) { no_start_before = until.time_since_epoch().count(); }
    pid_t child = -1;
    std::uint64_t ready_address_space = 0;  // the helper's once ready; 0 when unknown
    bool grown = false;                      // past `end_past_growth` after its last answer
    bool answered_before = false;            // the helper has answered a request
    // The job whose request is in the helper's input already, behind the one it draws.
    Job* ahead = nullptr;
    // Rung by every call, so that a request that comes while the helper works on one can go
    // into its input behind it.
    UniqueFd job_bell{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    UniqueFd to_helper;
    UniqueFd from_helper;

    // Under the lock.
    bool worker_running() {
        if (worker.joinable()) return true;
        try {
            worker = named_thread(options.thread_name, [this] { run(); });
        } catch (const std::system_error&) {
            return false;  // no thread to be had now; a later request tries again
        }
        return true;
    }

    HelperCall call(Job& job) {
        std::unique_lock lock(mutex);
        if (stopping || !worker_running()) return HelperCall::unavailable;
        jobs.push_back(&job);
        wake.notify_one();
        if (job_bell) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(job_bell.get(), &one, sizeof one);
        }
        finished.wait(lock, [&] { return job.done; });
        if (job.thrown) std::rethrow_exception(job.thrown);
        return job.outcome;
    }

    void start_early() {
        std::lock_guard lock(mutex);
        if (stopping || !worker_running()) return;
        start_wanted = true;
        wake.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (worker.joinable()) worker.join();
    }

    void run() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

        std::unique_lock lock(mutex);
        const auto woken = [this] { return stopping || start_wanted || !jobs.empty(); };
        while (!stopping) {
            if (jobs.empty() && start_wanted) {
                start_wanted = false;
                lock.unlock();
                try {
                    if (child < 0 && may_start()) start_helper();
                } catch (const std::bad_alloc&) {
                    kill_helper();  // a request tries again
                }
                lock.lock();
                continue;
            }
            if (jobs.empty()) {
                if (child < 0) {
                    wake.wait(lock, woken);
                } else if (!wake.wait_for(lock, options.idle_after, woken)) {
                    lock.unlock();
                    end_helper();
                    lock.lock();
                }
                continue;
            }
            Job* job = jobs.front();
            jobs.pop_front();
            lock.unlock();
            // Nothing thrown here may end this thread: it would end the program.
            HelperCall outcome = HelperCall::unavailable;
            std::exception_ptr thrown;
            try {
                outcome = serve(*job);
            } catch (const std::bad_alloc&) {
                kill_helper();  // the answer can't be had now; the helper may be mid-answer
            } catch (...) {
                kill_helper();
                thrown = std::current_exception();  // from `take`: the caller's to handle
            }
            lock.lock();
            job->outcome = outcome;
            job->thrown = thrown;
            job->done = true;
            finished.notify_all();
            if (grown && ahead == nullptr) {
                // Ended once the caller has its answer, which doesn't wait for it (with a
                // request in its input, only if that one's answer still finds it grown).
                grown = false;
                lock.unlock();
                end_helper();
                lock.lock();
            }
        }
        for (Job* job : jobs) job->done = true;
        jobs.clear();
        finished.notify_all();
        lock.unlock();
        end_helper();
    }

    // `again`: the helper asked for this request to be done by a fresh one, which this is.
    HelperCall serve(Job& job, bool again = false) {
        // A request handed over ahead is the helper's once it has answered the one before: a
        // helper that ended since ended on it.
        const bool handed_ahead = ahead == &job;
        ahead = nullptr;
        if (!handed_ahead) {
            if (child >= 0 && child_end(child)) kill_helper();
            if (child < 0 && (!may_start() || !start_helper())) return HelperCall::unavailable;
            const auto header = length_bytes(job.request.size());
            const auto taken_by = Steady::now() + options.deadline;
            if (!write_all(to_helper.get(), header, taken_by) ||
                !write_all(to_helper.get(), job.request, taken_by)) {
                return give_up(HelperCall::unavailable);
            }
        }
        // The helper has the whole request: from here on, the time is its drawing's.
        const auto deadline = Steady::now() + options.deadline;
        const auto taken = process_stat(child);
        hand_next_ahead();
        const auto failed = [&](Read read) {
            if (read == Read::late) return give_up(was_drawing(taken) ? HelperCall::no_answer : HelperCall::unavailable);
            // A helper that ended with this request still whole in its input ended after the
            // one before, without taking this one: a fresh helper does it.
            if (handed_ahead && !again && still_unread(job)) {
                kill_helper();
                return serve(job, true);
            }
            // A helper that crashed or gave up on its own while drawing did so because of the
            // document, and would again; one killed from outside may do better next time.
            const HelperEnd end = how_it_ended();
            switch (end) {
                case HelperEnd::by_the_document: return give_up(HelperCall::no_answer);
                case HelperEnd::from_outside: return give_up(HelperCall::unavailable, " was ended from outside");
                case HelperEnd::for_a_fresh_start:
                case HelperEnd::aborted_after_earlier_requests:
                    if (again) return give_up(HelperCall::no_answer);
                    kill_helper();
                    log(options.program.filename().string() + (end == HelperEnd::for_a_fresh_start
                                                                   ? " ended to do the request again from a fresh start"
                                                                   : " ended by an abort after earlier requests; a "
                                                                     "fresh one does the request again"));
                    return serve(job, true);
                case HelperEnd::not_yet: break;
            }
            return give_up(HelperCall::unavailable);
        };
        std::array<std::uint8_t, kLengthBytes> answer_header{};
        // A request that comes meanwhile goes into the helper's input behind this one.
        const Meanwhile next_comes{job_bell.get(), [this] { hand_next_ahead(); }};
        if (const Read read = read_all(from_helper.get(), answer_header, deadline, next_comes); read != Read::done) {
            return failed(read);
        }
        const std::uint64_t length = length_of(answer_header);
        if (length > job.max_answer) return give_up(HelperCall::no_answer);
        std::vector<std::uint8_t> answer(static_cast<std::size_t>(length));
        if (const Read read = read_all(from_helper.get(), answer, deadline, next_comes); read != Read::done)
            return failed(read);
        if (!(*job.take)(answer)) return give_up(HelperCall::no_answer);
        answered_before = true;
        if (options.end_past_growth > 0 && ready_address_space > 0) {
            // Measured while the next request is in its input, the growth may be that drawing's
            // for a while: then `grown` only keeps more from being put in ahead, and the next
            // answer, with nothing behind it, measures again before the helper is ended.
            const auto now = process_stat(child);
            grown = now && now->address_space > ready_address_space + options.end_past_growth;
        }
        return HelperCall::answered;
    }

    // Puts the next job's request into the helper's input behind this one, when it goes in
    // whole at once (at most PIPE_BUF bytes, which a pipe takes whole or not at all), so that the
    // helper goes on to it as soon as it has answered, without waiting for this thread. Not to
    // a helper past its growth bound, which is ended or measured again at its next answer.
    void hand_next_ahead() {
        if (grown || ahead != nullptr || child < 0) return;
        Job* next = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!jobs.empty()) next = jobs.front();
        }
        if (next == nullptr || kLengthBytes + next->request.size() > PIPE_BUF) return;
        std::array<std::uint8_t, PIPE_BUF> frame{};
        const auto header = length_bytes(next->request.size());
        std::copy(header.begin(), header.end(), frame.begin());
        std::copy(next->request.begin(), next->request.end(), frame.begin() + kLengthBytes);
        const std::size_t size = kLengthBytes + next->request.size();
        ssize_t n = -1;
        do {
            n = ::write(to_helper.get(), frame.data(), size);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EPIPE) take_back_sigpipe();
        // In whole or not at all: a helper with no room for it now is handed it as usual.
        if (n == static_cast<ssize_t>(size)) ahead = next;
    }

    // Whether `job`'s request, handed over ahead, is still in the helper's input whole: the
    // bytes there are its frame's and the one's put in behind it, if any.
    bool still_unread(const Job& job) const {
        int unread = 0;
        if (::ioctl(to_helper.get(), FIONREAD, &unread) != 0) return false;
        std::size_t behind = 0;
        if (ahead != nullptr) behind = kLengthBytes + ahead->request.size();
        return static_cast<std::size_t>(unread) >= kLengthBytes + job.request.size() + behind;
    }

    // Whether the helper, past its deadline, spent it drawing: it isn't stopped and had the
    // processor for a share of the time since it took the request (`taken`). One that can't
    // be read is taken as drawing.
    bool was_drawing(const std::optional<ProcessStat>& taken) const {
        const auto now = process_stat(child);
        if (!taken || !now) return true;
        if (now->stopped()) return false;
        return (now->cpu - taken->cpu) * kDrawingShareDivisor >= options.deadline;
    }

    // A request the helper didn't answer, or answered with something unreadable; `what`
    // follows the helper's name in the log.
    HelperCall give_up(HelperCall outcome, std::string_view what = " gave no usable answer and was ended") {
        kill_helper();
        log(options.program.filename().string() + std::string(what));
        return outcome;
    }

    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    bool held_back() const {
        const Steady::rep until = no_start_before;
        return until != kNoWait && Steady::now().time_since_epoch().count() < until;
    }

    // Whether the wait after a failed start is over.
    bool may_start() {
        if (held_back()) return false;
        no_start_before = kNoWait;
        return true;
    }

    bool start_helper() {
        if (options.program.empty()) {
            return start_failure("Couldn't start a helper program: this program's own folder couldn't be read");
        }
        std::array<int, 2> input{};
        std::array<int, 2> output{};
        const auto no_pipe = [this] {
            const int error = errno;
            return start_failure("Couldn't start " + options.program.string() + ": " + os_error_text(error));
        };
        if (::pipe2(input.data(), O_CLOEXEC) != 0) return no_pipe();
        UniqueFd input_read(input[0]);
        UniqueFd input_write(input[1]);
        if (::pipe2(output.data(), O_CLOEXEC) != 0) return no_pipe();
        UniqueFd output_read(output[0]);
        UniqueFd output_write(output[1]);

        ChildStart start;
        start.program = options.program.string();
        start.args = options.args;
        start.args.push_back("--parent=" + std::to_string(::getpid()));
        start.input = input_read.get();
        start.output = output_write.get();
        const auto started = start_child(start);
        if (!started) return start_failure("Couldn't start " + start.program + ": " + started.error());
        const pid_t pid = *started;
        const std::string& program = start.program;
        input_read.reset();
        output_write.reset();
        for (int fd : {input_write.get(), output_read.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        child = pid;
        to_helper = std::move(input_write);
        from_helper = std::move(output_read);
        running_pid = pid;

        // Loading its libraries is the helper's start-up, timed on its own. Its ready frame
        // holds its build's id.
        const auto ready_by = Steady::now() + options.start_deadline;
        std::array<std::uint8_t, kLengthBytes> ready{};
        Read read = read_all(from_helper.get(), ready, ready_by);
        std::vector<std::uint8_t> id;
        if (read == Read::done && length_of(ready) <= kMaxReadyBytes) {
            id.resize(static_cast<std::size_t>(length_of(ready)));
            read = read_all(from_helper.get(), id, ready_by);
        }
        if (read != Read::done) {
            kill_helper();
            return start_failure("Couldn't start " + program +
                                 (read == Read::late ? ": it wasn't ready in time" : ": it ended before it was ready"));
        }
        if (length_of(ready) != id.size() ||
            std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) != helper_build_id()) {
            kill_helper();
            failed_starts = kLongestWait;  // it won't change by itself soon
            start_failure("Couldn't start " + program +
                          ": it is from another build of Corvanel (restart Corvanel to use it)");
            // Loading it costs tens of milliseconds of processor time: it is looked at again
            // only after a long while, not at every retry of the drawings that wait for it.
            hold_starts_until(Steady::now() + kAnotherBuildWait);
            return false;
        }
        last_start_failure.clear();
        failed_starts = 0;
        answered_before = false;
        helper_ready = true;
        const auto ready_stat = process_stat(child);
        ready_address_space = ready_stat ? ready_stat->address_space : 0;
        return true;
    }

    // Enough failed starts in a row for the longest wait before the next.
    static constexpr int kLongestWait = 30;
    // How long a helper program of another build is left alone before it is started again.
    static constexpr std::chrono::minutes kAnotherBuildWait{10};

    // Requests are refused for a while, twice as long as after the last failed start; the
    // line is logged unless it was the last one logged.
    bool start_failure(const std::string& line) {
        const auto first = options.start_retry_after;
        const auto longest = std::max(options.start_retry_longest, first);
        auto wait = first;
        for (int i = 0; i < failed_starts && wait < longest; ++i) wait *= 2;
        hold_starts_until(Steady::now() + std::min(wait, longest));
        failed_starts = std::min(failed_starts + 1, kLongestWait);
        if (line != last_start_failure) log(line);
        last_start_failure = line;
        return false;
    }

    // How a helper whose output has closed ended.
    enum class HelperEnd {
        // By itself or by a crash (a fault, an abort): what the document it was drawing made
        // it do.
        by_the_document,
        // By a signal it didn't raise itself (SIGKILL, SIGTERM, ...): says nothing about the
        // document.
        from_outside,
        // By itself, asking for the request to be done again by a fresh helper
        // (`helper_exit_for_a_fresh_start`).
        for_a_fresh_start,
        // By an abort after it had answered earlier requests: what they left it holding may
        // be what failed (an allocation failing in a library that aborts on it, under the
        // helper's address-space limit), so a fresh helper decides, as for_a_fresh_start.
        aborted_after_earlier_requests,
        // Not within the second it is given.
        not_yet,
    };

    // Waits up to a second for the helper to end and tells how it did.
    HelperEnd how_it_ended() const {
        const auto end = helper_end_by(Steady::now() + std::chrono::seconds(1));
        if (!end) return HelperEnd::not_yet;
        if (end->si_code == CLD_EXITED) {
            return end->si_status == helper_exit_for_a_fresh_start ? HelperEnd::for_a_fresh_start
                                                                   : HelperEnd::by_the_document;
        }
        switch (end->si_status) {
            case SIGSEGV:
            case SIGBUS:
            case SIGILL:
            case SIGFPE:
            case SIGABRT:
            case SIGTRAP:
            case SIGSYS:
                if (end->si_code != CLD_DUMPED && end->si_code != CLD_KILLED) return HelperEnd::from_outside;
                if (end->si_status == SIGABRT && answered_before) return HelperEnd::aborted_after_earlier_requests;
                return HelperEnd::by_the_document;
            default:
                return HelperEnd::from_outside;
        }
    }

    // How the helper ended, once it has, by `deadline`; looked at without reaping, so that
    // the id stays the helper's until it is reaped.
    std::optional<siginfo_t> helper_end_by(Steady::time_point deadline) const {
        for (;;) {
            if (auto end = child_end(child)) return end;
            const int wait = poll_timeout_ms(deadline, kLongestPoll);
            if (wait == 0) return std::nullopt;
            ::poll(nullptr, 0, std::min(10, wait));
        }
    }

    void reap() {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        child = -1;
        ahead = nullptr;
        grown = false;
        running_pid = -1;
        helper_ready = false;
        to_helper.reset();
        from_helper.reset();
    }

    void kill_helper() {
        if (child < 0) return;
        ::kill(child, SIGKILL);
        reap();
    }

    // Closes the helper's input, which ends it; one that is still there a second later is
    // killed.
    void end_helper() {
        if (child < 0) return;
        to_helper.reset();
        const auto deadline = Steady::now() + std::chrono::seconds(1);
        std::array<std::uint8_t, 4096> rest{};
        // Its output closes when it ends; anything it still writes is thrown away.
        while (wait_ready(from_helper.get(), POLLIN, deadline)) {
            const ssize_t n = ::read(from_helper.get(), rest.data(), rest.size());
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
        // A helper that closed its output may take a moment more to end, within the same second.
        if (!helper_end_by(deadline)) ::kill(child, SIGKILL);
        reap();
    }
};

ProcessHelperLink::ProcessHelperLink(HelperLinkOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

ProcessHelperLink::~ProcessHelperLink() {
    impl_->stop();
}

HelperCall ProcessHelperLink::call(std::span<const std::uint8_t> request, std::uint64_t max_answer,
                                   const std::function<bool(std::vector<std::uint8_t>&)>& take) {
    Impl::Job job;
    job.request = request;
    job.max_answer = max_answer;
    job.take = &take;
    return impl_->call(job);
}

void ProcessHelperLink::start_early() {
    impl_->start_early();
}

bool ProcessHelperLink::running() const {
    return impl_->helper_ready;
}

bool ProcessHelperLink::held_back() const {
    return !impl_->helper_ready && impl_->held_back();
}

std::optional<pid_t> ProcessHelperLink::helper_pid() const {
    const pid_t pid = impl_->running_pid;
    if (pid < 0) return std::nullopt;
    return pid;
}

// ---- the helper's side ------------------------------------------------------------------

namespace {

// Reads exactly `bytes`; the count read before the input ended or failed otherwise.
std::size_t read_blocking(int fd, std::span<std::uint8_t> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

}  // namespace

FrameRead read_frame(int fd, std::uint64_t max_body) {
    FrameRead out;
    std::array<std::uint8_t, kLengthBytes> header{};
    const std::size_t got = read_blocking(fd, header);
    if (got == 0) return out;
    out.outcome = FrameRead::Outcome::malformed;
    if (got < header.size()) return out;
    const std::uint64_t length = length_of(header);
    if (length > max_body) return out;
    out.body.resize(static_cast<std::size_t>(length));
    if (read_blocking(fd, out.body) < out.body.size()) {
        out.body.clear();
        return out;
    }
    out.outcome = FrameRead::Outcome::frame;
    return out;
}

bool write_frame(int fd, std::span<const std::uint8_t> body) {
    const auto header = length_bytes(body.size());
    for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(header), body}) {
        if (!write_all(fd, std::string_view(reinterpret_cast<const char*>(part.data()), part.size()))) return false;
    }
    return true;
}

std::string_view helper_build_id() {
    return CORVANEL_HELPER_BUILD_ID;
}

bool announce_ready(int fd) {
    const std::string_view id = helper_build_id();
    return write_frame(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

bool limit_address_space_growth(std::uint64_t more_bytes) {
    if constexpr (!address_space_limit_possible) {
        return false;
    } else {
        // The first field of statm: the pages mapped.
        const auto statm = read_proc_line("/proc/self/statm");
        if (!statm) return false;
        std::uint64_t pages = 0;
        if (std::from_chars(statm->data(), statm->data() + statm->size(), pages).ec != std::errc()) return false;
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
        const std::uint64_t wanted = pages * page + more_bytes;
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<std::uint64_t>(wanted, limit.rlim_max);
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
    }
}

bool end_with_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // A parent that ended before the line above has handed this process to another.
    return ::getppid() == parent;
}

std::optional<pid_t> parent_argument(std::span<char* const> args) {
    constexpr std::string_view prefix = "--parent=";
    for (const char* arg : args) {
        if (arg == nullptr) continue;
        const std::string_view text(arg);
        if (!text.starts_with(prefix)) continue;
        const std::string_view digits = text.substr(prefix.size());
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

}  // namespace corvanel::platform
