#pragma once

// A helper program of ours that does one kind of work for the resident program in a
// process of its own, so that the libraries it needs are never loaded into the resident
// program. The two speak over the helper's standard input and output, one request at a
// time, in frames: the body's length as 8 bytes, least significant first, then the body.
//
// The program's side is `HelperLink`: it starts the helper on the first request (or earlier,
// when asked to), keeps it while requests come, and lets it end after a quiet while. The
// helper's side ties itself to its parent with `end_with_parent`, says it is ready with
// `announce_ready` (a frame holding `helper_build_id()`, before it reads any request) and
// reads and writes frames with `read_frame` and `write_frame`. A helper whose ready frame
// holds another build's id speaks frames this program may not read, and is never asked.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::platform {

// How a request went.
enum class HelperCall {
    // The helper answered and `take` took the answer.
    answered,
    // The helper took the whole request and gave no usable answer for it: it went past the
    // deadline while drawing, crashed or ended by itself, announced an answer longer than the
    // caller's limit, or `take` refused the answer. Asking again would go the same way. (A
    // helper that asks for a fresh start, or aborts after it has answered earlier requests,
    // has the request done once more by a fresh helper first, whose outcome stands.)
    no_answer,
    // The request couldn't be served now: the helper couldn't be started, wasn't ready in
    // time or is from another build, ended before answering by a signal from outside
    // (SIGKILL, SIGTERM), was stopped or had next to no processor time until the deadline,
    // didn't take the request, or memory for the answer couldn't be had. A later request may
    // be served.
    unavailable,
};

class HelperLink {
public:
    virtual ~HelperLink() = default;
    // Sends `request` as one frame and hands the answer's body to `take`, which may move
    // from it and gives whether the answer is well formed. Unless answered, `take` has
    // refused the answer or wasn't called, and the helper is ended (killed when it doesn't
    // end on its own) so that the next request starts a fresh one. An exception other than
    // a failed allocation thrown by `take` reaches the caller. Safe from any thread;
    // requests are answered one at a time, in the order they come.
    virtual HelperCall call(std::span<const std::uint8_t> request, std::uint64_t max_answer,
                            const std::function<bool(std::vector<std::uint8_t>&)>& take) = 0;
    // Starts the helper in the background, without a request, unless one runs or a start
    // that failed a moment ago keeps it from starting yet; returns at once. A request that
    // comes meanwhile waits for that start.
    virtual void start_early() {}
    // Whether a helper runs and has said it is ready, so that a request now needs no start,
    // as far as the link has seen: one ended from outside while idle counts as running until
    // the next request finds it ended.
    virtual bool running() const { return true; }
    // Whether a start that failed a moment ago keeps the next one from beginning now, so that
    // a request now is refused at once.
    virtual bool held_back() const { return false; }
};

struct HelperLinkOptions {
    std::filesystem::path program;
    // What the thread that starts it and carries its requests is called.
    std::string thread_name = "helper link";
    // Its arguments; "--parent=<this process's id>" is added after them.
    std::vector<std::string> args;
    // How long a helper being started may take to say it is ready.
    std::chrono::milliseconds start_deadline{std::chrono::seconds(5)};
    // How long the helper may take to take a request, and then, from the request's last
    // byte written, to give its whole answer.
    std::chrono::milliseconds deadline{std::chrono::seconds(10)};
    // How long the helper is kept without a request.
    std::chrono::milliseconds idle_after{std::chrono::seconds(10)};
    // After a start that failed (the helper couldn't be started, ended or wasn't ready in
    // time, or is from another build), how long requests are refused before another start is
    // tried: a helper that hangs at start-up costs the start deadline once in a while, not on
    // every request. The wait doubles with each start that fails in a row, up to
    // `start_retry_longest`; a helper from another build is started again only after ten
    // minutes.
    std::chrono::milliseconds start_retry_after{std::chrono::seconds(1)};
    std::chrono::milliseconds start_retry_longest{std::chrono::seconds(8)};
    // A helper whose address space has grown by more than this many bytes since it was
    // ready is ended once it has answered, so that the next request starts a fresh one: what
    // one request left mapped doesn't weigh on the next. 0 keeps it however it grows.
    std::uint64_t end_past_growth = 0;
    // One line for a helper that couldn't be started (once until one starts again) and for
    // each one ended without an answer.
    std::function<void(const std::string&)> log;
};

// The real link. The helper is started by a thread of the link's own, which lives as long
// as the link (the helper is tied to that thread: see `end_with_parent`), directly (never
// through a shell) in a process group of its own (a terminal's Ctrl+C or Ctrl+Z meant for
// this program doesn't reach it), with its standard input and output on pipes, its standard
// error on /dev/null and no other descriptor of this process. A quiet helper is asked to end
// by closing its input, and killed when it is still there a second later.
//
// While the helper works on one request, the next call's request (when one waits and goes
// into the pipe whole at once, at most PIPE_BUF bytes) is put into its input behind it, so
// the helper goes on to it as soon as it has answered; its time starts then. A helper that
// ends then ended on that request, unless the request is still whole in its input: then it
// ended after the answer before without taking it, and a fresh helper does it. Growth past
// `end_past_growth` measured after an answer while the next request is in the helper's input
// may be that request's drawing: nothing more is put in ahead, and the next answer decides.
//
// A helper past the deadline was drawing when it had the processor for at least a tenth of
// the time since it took the request and isn't stopped (`process_stat`): the document is too
// costly (`no_answer`). One stopped, or that hardly ran (a stopped or starved process), says
// nothing about the document (`unavailable`).
class ProcessHelperLink final : public HelperLink {
public:
    explicit ProcessHelperLink(HelperLinkOptions options);
    ~ProcessHelperLink() override;
    ProcessHelperLink(const ProcessHelperLink&) = delete;
    ProcessHelperLink& operator=(const ProcessHelperLink&) = delete;

    HelperCall call(std::span<const std::uint8_t> request, std::uint64_t max_answer,
                    const std::function<bool(std::vector<std::uint8_t>&)>& take) override;
    void start_early() override;
    bool running() const override;
    bool held_back() const override;

    // The running helper's process id; none while there is no helper.
    std::optional<pid_t> helper_pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- the helper's side ------------------------------------------------------------------

struct FrameRead {
    enum class Outcome {
        frame,      // `body` holds the frame's body
        closed,     // the input ended before a frame began
        malformed,  // the input ended inside a frame, reading failed, or the length was over the cap
    };
    Outcome outcome = Outcome::closed;
    std::vector<std::uint8_t> body;
};

// Reads one frame from `fd` (blocking). A length over `max_body` is malformed and nothing
// past it is read or allocated.
FrameRead read_frame(int fd, std::uint64_t max_body);

// Writes one frame to `fd` (blocking); false when it couldn't be written whole.
bool write_frame(int fd, std::span<const std::uint8_t> body);

// What this build's helpers put in their ready frame: a hash of the program's version and
// of the version of the frames its helpers speak, made when the build was configured. Any
// build of the same version whose frames are the same has the same id.
std::string_view helper_build_id();

// Tells the program on the other end of `fd` that this helper is ready for requests: a frame
// holding `helper_build_id()`. The program's deadline for a request starts after it.
bool announce_ready(int fd);

// The exit code of a helper that couldn't do a request in what earlier requests left it
// holding, and asks to have it done again by a fresh helper: the link starts one and hands
// it the same request, once. A fresh helper never ends so: what it can't do is the request's
// own fault. The link takes an abort (SIGABRT) of a helper that has answered before the same
// way, since a library that aborts when an allocation fails can't say so; a fresh helper's
// abort is the request's fault.
inline constexpr int helper_exit_for_a_fresh_start = 75;

// Holds this process to an address space of what it has mapped now and `more_bytes` beyond
// (the soft RLIMIT_AS, which a later call may raise again): an allocation past it fails
// instead of taking the machine's memory. False when the limit couldn't be set, and in a
// build with AddressSanitizer, which maps terabytes of shadow memory and can't run under one
// (`address_space_limit_possible`).
bool limit_address_space_growth(std::uint64_t more_bytes);

#if defined(__SANITIZE_ADDRESS__)
#define CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE 0
#endif
#endif
#ifndef CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE
#define CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE 1
#endif
inline constexpr bool address_space_limit_possible = CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE;

// Has this process killed when the thread that started it ends (with its process, or
// before). False when the parent `parent` had already ended: the caller should end at once.
bool end_with_parent(pid_t parent);

// The parent's process id from the "--parent=<id>" argument `HelperLink` adds; none when
// there is no such argument or it isn't a process id.
std::optional<pid_t> parent_argument(std::span<char* const> args);

}  // namespace corvanel::platform
