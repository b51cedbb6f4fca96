#pragma once

// A helper program of ours that does one kind of work for the resident program in a
// process of its own, so that the libraries it needs are never loaded into the resident
// program. The two speak over the helper's standard input and output, one request at a
// time, in frames: the body's length as 8 bytes, least significant first, then the body.
//
// The program's side is `HelperLink`: it starts the helper on the first request, keeps it
// while requests come, and lets it end after a quiet while. The helper's side reads and
// writes frames with `read_frame` and `write_frame` and ties itself to its parent with
// `end_with_parent`.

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

class HelperLink {
public:
    virtual ~HelperLink() = default;
    // Sends `request` as one frame and hands the answer's body to `take`, which gives
    // whether the answer is well formed. False, and `take` not called, when the helper
    // couldn't be started, ended, went past the deadline or announced an answer longer than
    // `max_answer`; false too when `take` refuses the answer. In each of those cases the
    // helper is ended (killed when it doesn't end on its own) and the next request starts a
    // fresh one. Safe from any thread; requests are answered one at a time.
    virtual bool call(std::span<const std::uint8_t> request, std::uint64_t max_answer,
                      const std::function<bool(std::span<const std::uint8_t>)>& take) = 0;
};

struct HelperLinkOptions {
    std::filesystem::path program;
    // Its arguments; "--parent=<this process's id>" is added after them.
    std::vector<std::string> args;
    // How long one request may take, from being sent to its whole answer.
    std::chrono::milliseconds deadline{std::chrono::seconds(5)};
    // How long the helper is kept without a request.
    std::chrono::milliseconds idle_after{std::chrono::seconds(10)};
    // One line for a helper that couldn't be started (once until one starts again) and for
    // each one ended without an answer.
    std::function<void(const std::string&)> log;
};

// The real link. The helper is started by a thread of the link's own, which lives as long
// as the link (the helper is tied to that thread: see `end_with_parent`), directly (never
// through a shell) with its standard input and output on pipes, its standard error on
// /dev/null and no other descriptor of this process. A quiet helper is asked to end by
// closing its input.
class ProcessHelperLink final : public HelperLink {
public:
    explicit ProcessHelperLink(HelperLinkOptions options);
    ~ProcessHelperLink() override;
    ProcessHelperLink(const ProcessHelperLink&) = delete;
    ProcessHelperLink& operator=(const ProcessHelperLink&) = delete;

    bool call(std::span<const std::uint8_t> request, std::uint64_t max_answer,
              const std::function<bool(std::span<const std::uint8_t>)>& take) override;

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

// Has this process killed when the thread that started it ends (with its process, or
// before). False when the parent `parent` had already ended: the caller should end at once.
bool end_with_parent(pid_t parent);

// The parent's process id from the "--parent=<id>" argument `HelperLink` adds; none when
// there is no such argument or it isn't a process id.
std::optional<pid_t> parent_argument(std::span<char* const> args);

}  // namespace corvanel::platform
