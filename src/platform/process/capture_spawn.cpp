/*
 * Runs a program to its end or its deadline and hands back what it printed. A single thread
 * alternates between asking whether the child has ended and draining the pipe, and stops early
 * only when both are finished. The child stays unreaped through that loop, so the group kill must
 * come before the final waitpid. The fake runner replays queued results under a mutex instead.
 */
#include "platform/process/capture_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/base/files.h"
#include "platform/base/poll_timeout.h"
#include "platform/process/spawn_setup.h"

extern char** environ;

namespace corvanel::platform {

namespace {

using Steady = std::chrono::steady_clock;

// How often the child is asked whether it has ended while its pipe is quiet.
constexpr std::chrono::milliseconds kPollStep{20};

}  // namespace

// Inherited entries that `extra` overrides are dropped first, so no overridden name appears twice:
// LANG=C and HOME=/h with LANG set to de gives HOME=/h, LANG=de. An empty value still sets the
// variable, as "NAME=".
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        const std::string name(text.substr(0, equals));
        if (!extra.contains(name)) out.emplace_back(text);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::optional<siginfo_t> child_end(pid_t pid) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 while the child is still running, and si_pid is then 0;
    // only the comparison tells the two apart.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return info;
    return std::nullopt;
}

CaptureResult LinuxCaptureRunner::run(const CaptureRequest& request) {
    CaptureResult result;
    std::array<int, 2> fds{};
    // Close-on-exec keeps a program started from another thread from inheriting the write end,
    // which would hold off the end of the output.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        result.error = os_error_text(errno);
        return result;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    ChildStart child;
    child.program = request.program;
    child.args = request.args;
    child.environment = child_environment(request.extra_environment);
    child.output = write_end.get();
    // A group of its own, so that a time-out reaches whatever the program started.
    const auto started = start_child(child);
    // While this process held its own copy of the write end, read would never report the end of
    // the output.
    write_end.reset();
    if (!started) {
        result.error = started.error();
        return result;
    }
    const pid_t pid = *started;
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = Steady::now() + request.timeout;
    bool child_done = false;
    bool pipe_done = false;
    bool read_failed = false;
    std::array<char, 16384> buffer{};
    // Neither end implies the other: a program can exit while something it started still holds the
    // pipe, or close its output and run on.
    while (!(child_done && pipe_done)) {
        if (!child_done) {
            // Looked at without reaping: the zombie keeps the process and group ids taken
            // until the end, so the kill below can never reach a stranger that got them.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                child_done = info.si_pid == pid;
            } else if (errno != EINTR) {
                break;  // the question itself failed: treated as a time-out
            }
        }
        if (!pipe_done) {
            pollfd entry{read_end.get(), POLLIN, 0};
            // The child's exit doesn't wake this poll, hence the short step until it has been
            // seen; afterwards only the pipe matters.
            const int ready = ::poll(
                &entry, 1, poll_timeout_ms(deadline, child_done ? std::chrono::milliseconds(1000) : kPollStep));
            if (ready > 0) {
                while (true) {
                    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
                    if (n > 0) {
                        // The inner min keeps the subtraction from wrapping below zero. With a cap
                        // of 10 and 8 bytes held, a read of 5 leaves room for 2: those are kept, 3
                        // are dropped and `truncated` is set.
                        const std::size_t room =
                            request.output_cap - std::min(request.output_cap, result.output.size());
                        const auto take = std::min(room, static_cast<std::size_t>(n));
                        result.output.append(buffer.data(), take);
                        if (take < static_cast<std::size_t>(n)) result.truncated = true;
                        continue;
                    }
                    if (n == 0) {
                        pipe_done = true;
                    } else if (errno == EINTR) {
                        continue;
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        // A broken pipe counts as finished, so the loop goes on waiting for the
                        // child alone.
                        pipe_done = true;
                        read_failed = true;
                    }
                    break;
                }
            }
        } else if (!child_done) {
            ::poll(nullptr, 0, poll_timeout_ms(deadline, kPollStep));
        }
        if (child_done && pipe_done) break;
        if (Steady::now() >= deadline) break;
    }

    // Taken from the flags, not the clock: a run that completes in the last pass still counts as
    // finished.
    const bool done = child_done && pipe_done;
    // Out of time: the whole group goes. Either way the program is reaped.
    if (!done) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!done) {
        // Output read before the deadline stays in the result.
        result.outcome = CaptureResult::Outcome::timed_out;
    } else {
        result.outcome = read_failed ? CaptureResult::Outcome::read_failed : CaptureResult::Outcome::finished;
    }
    return result;
}

CaptureResult FakeCaptureRunner::run(const CaptureRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The request has been recorded by now, even when no answer is queued.
    if (answers_.empty()) return CaptureResult{};
    CaptureResult result = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return result;
}

void FakeCaptureRunner::answer(CaptureResult result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
}

std::vector<CaptureRequest> FakeCaptureRunner::requests() const {
    // The copy is made under the lock, so later runs don't alter what the caller holds.
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace corvanel::platform
