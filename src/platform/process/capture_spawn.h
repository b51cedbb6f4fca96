#pragma once

// Running a program and reading what it prints: the script keys and the Claude Code
// status runs. The program is started by the one spawn set-up (platform/process/spawn_setup.h) in a
// process group of its own, with standard input and error on /dev/null, standard output on
// a pipe and no other descriptor of this process.
// The pipe is drained while the program runs, so a program that prints a lot never blocks
// on a full pipe; what comes past the output cap is read and thrown away. When the
// program, or anything it left holding the pipe, is still going at the deadline, the whole
// group is killed with SIGKILL and the program is reaped.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <signal.h>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

// How `pid`, a child of this process, ended, looked at without reaping it: until it is
// reaped its process and group ids stay taken, so a kill can never reach a stranger that got
// them. None while it runs, or when it can't be told.
std::optional<siginfo_t> child_end(pid_t pid);

// This process's environment with `extra` set on top, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);

struct CaptureRequest {
    // A bare name is looked up on the PATH; a name with a slash is used as it stands.
    std::string program;
    std::vector<std::string> args;
    // Variables set for the program on top of this process's own environment.
    std::map<std::string, std::string> extra_environment;
    std::chrono::milliseconds timeout{5000};
    std::size_t output_cap = 64 * 1024;
};

struct CaptureResult {
    enum class Outcome {
        finished,   // the program ended and its output was read to the end
        timed_out,  // killed at the deadline
        not_started,
        read_failed,  // reading the pipe failed; `output` holds what was read before
    };
    Outcome outcome = Outcome::not_started;
    std::string output;  // at most the cap; `truncated` when more came
    bool truncated = false;
    std::string error;  // the system's text when it couldn't start
};

class CaptureRunner {
public:
    virtual ~CaptureRunner() = default;
    // Blocks until the program and its output are done with, or the deadline.
    virtual CaptureResult run(const CaptureRequest& request) = 0;
};

// Real child processes (posix_spawnp, poll, waitpid).
class LinuxCaptureRunner final : public CaptureRunner {
public:
    CaptureResult run(const CaptureRequest& request) override;
};

// For tests: records every request and answers with what the test queued, or
// `not_started` when nothing is queued.
class FakeCaptureRunner final : public CaptureRunner {
public:
    CaptureResult run(const CaptureRequest& request) override;
    void answer(CaptureResult result);
    std::vector<CaptureRequest> requests() const;

private:
    mutable std::mutex mutex_;
    std::vector<CaptureResult> answers_;
    std::vector<CaptureRequest> requests_;
};

}  // namespace corvanel::platform
