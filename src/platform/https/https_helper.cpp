#include "platform/https/https_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>

#include "platform/process/capture_spawn.h"
#include "platform/base/files.h"
#include "platform/process/helper_process.h"
#include "platform/base/poll_timeout.h"
#include "platform/process/processes.h"
#include "platform/process/spawn_setup.h"

namespace corvanel::platform {

namespace {

using Kind = HttpsError::Kind;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kProgramName = "corvanel-fetch";
// How long past the request's deadline a helper may run before it is killed: its own
// transfer library ends the transfer at the deadline, this only catches a helper that hangs.
constexpr std::chrono::milliseconds kDeadlineGrace{2000};
// The longest transfer-library detail passed on.
constexpr std::size_t kDetailCap = 1024;

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::not_https, "not_https"}, {Kind::redirect_not_https, "redirect_not_https"},
    {Kind::too_large, "too_large"}, {Kind::stalled, "stalled"},
    {Kind::too_slow, "too_slow"},   {Kind::status, "status"},
    {Kind::failed, "failed"},
};

std::string_view kind_name(Kind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    return "failed";
}

std::optional<Kind> kind_named(std::string_view text) {
    for (const auto& [k, name] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

// A whole run of decimal digits no larger than `max`.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

template <typename Duration>
std::string count_of(Duration duration) {
    return std::to_string(std::max<typename Duration::rep>(duration.count(), 0));
}

HttpsError failure(std::string detail) { return HttpsError{Kind::failed, 0, std::move(detail)}; }

}  // namespace

std::vector<std::string> helper_arguments(const HelperTransfer& transfer) {
    const auto& limits = transfer.limits;
    std::vector<std::string> out{
        "--parent=" + std::to_string(transfer.parent),
        "--max-bytes=" + std::to_string(limits.max_bytes),
        "--connect-timeout-ms=" + count_of(limits.connect_timeout),
        "--stall-seconds=" + count_of(limits.stall_time),
        "--stall-bytes-per-second=" + std::to_string(limits.stall_bytes_per_second),
        "--deadline-ms=" + count_of(limits.deadline),
    };
    if (transfer.ca_file) out.push_back("--ca-file=" + transfer.ca_file->string());
    out.emplace_back("--");
    out.push_back(transfer.url);
    return out;
}

tl::expected<HelperTransfer, std::string> read_helper_arguments(const std::vector<std::string>& arguments) {
    constexpr auto kTimeMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::map<std::string_view, std::uint64_t> numbers = {
        {"parent", static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())},
        {"max-bytes", std::numeric_limits<std::uint64_t>::max()},
        {"connect-timeout-ms", kTimeMax},
        {"stall-seconds", kTimeMax},
        {"stall-bytes-per-second", std::numeric_limits<std::uint32_t>::max()},
        {"deadline-ms", kTimeMax},
    };
    std::map<std::string_view, std::uint64_t> seen;
    HelperTransfer transfer;
    std::size_t at = 0;
    for (; at < arguments.size() && arguments[at] != "--"; ++at) {
        const std::string_view argument = arguments[at];
        const auto equals = argument.find('=');
        if (!argument.starts_with("--") || equals == std::string_view::npos)
            return tl::unexpected("Unknown argument " + std::string(argument));
        const auto name = argument.substr(2, equals - 2);
        const auto value = argument.substr(equals + 1);
        if (name == "ca-file") {
            if (transfer.ca_file || value.empty()) return tl::unexpected(std::string("Bad --ca-file"));
            transfer.ca_file = std::filesystem::path(value);
            continue;
        }
        const auto limit = numbers.find(name);
        if (limit == numbers.end()) return tl::unexpected("Unknown argument " + std::string(argument));
        const auto number = read_number(value, limit->second);
        if (!number || seen.contains(limit->first))
            return tl::unexpected("Bad --" + std::string(name));
        seen[limit->first] = *number;
    }
    if (seen.size() != numbers.size()) return tl::unexpected(std::string("An option is missing"));
    if (at + 2 != arguments.size()) return tl::unexpected(std::string("Give one address after --"));
    transfer.url = arguments[at + 1];
    transfer.parent = static_cast<pid_t>(seen["parent"]);
    transfer.limits.max_bytes = seen["max-bytes"];
    transfer.limits.connect_timeout = std::chrono::milliseconds(seen["connect-timeout-ms"]);
    transfer.limits.stall_time = std::chrono::seconds(seen["stall-seconds"]);
    transfer.limits.stall_bytes_per_second = static_cast<std::uint32_t>(seen["stall-bytes-per-second"]);
    transfer.limits.deadline = std::chrono::milliseconds(seen["deadline-ms"]);
    return transfer;
}

std::string helper_outcome_line(const tl::expected<void, HttpsError>& outcome) {
    if (outcome) return "ok\n";
    const auto& error = outcome.error();
    std::string line = "error " + std::string(kind_name(error.kind)) + " " + std::to_string(error.status);
    if (!error.detail.empty()) {
        line.push_back(' ');
        for (const char c : std::string_view(error.detail).substr(0, kDetailCap)) {
            const auto byte = static_cast<unsigned char>(c);
            line.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
        }
    }
    line.push_back('\n');
    return line;
}

std::optional<tl::expected<void, HttpsError>> read_helper_outcome(std::string_view text) {
    if (text.size() > kHelperOutcomeCap || !text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }))
        return std::nullopt;
    if (text == "ok") return tl::expected<void, HttpsError>{};
    if (!text.starts_with("error ")) return std::nullopt;
    text.remove_prefix(6);
    const auto kind_end = text.find(' ');
    if (kind_end == std::string_view::npos) return std::nullopt;
    const auto kind = kind_named(text.substr(0, kind_end));
    text.remove_prefix(kind_end + 1);
    const auto status_end = std::min(text.find(' '), text.size());
    const auto status = read_number(text.substr(0, status_end), 999);
    if (!kind || !status || status_end > 3) return std::nullopt;
    if ((*kind == Kind::status) != (*status != 0)) return std::nullopt;
    std::string detail;
    if (status_end < text.size()) {
        detail = text.substr(status_end + 1);
        if (detail.empty()) return std::nullopt;
    }
    return tl::unexpected(HttpsError{*kind, static_cast<long>(*status), std::move(detail)});
}

namespace {

std::string build_line() { return "build " + std::string(helper_build_id()) + "\n"; }

}  // namespace

std::string helper_answer(const tl::expected<void, HttpsError>& outcome) {
    return build_line() + helper_outcome_line(outcome);
}

HelperAnswer read_helper_answer(std::string_view text) {
    HelperAnswer answer;
    const std::string ours = build_line();
    if (!text.starts_with(ours)) {
        if (text.starts_with("build ")) answer.fault = HelperAnswer::Fault::other_build;
        return answer;
    }
    auto outcome = read_helper_outcome(text.substr(ours.size()));
    if (!outcome) return answer;
    answer.fault = HelperAnswer::Fault::none;
    answer.outcome = std::move(*outcome);
    return answer;
}

std::filesystem::path fetch_program_beside_this_one() { return program_beside_this_one(kProgramName); }

HelperHttpsClient::HelperHttpsClient(std::filesystem::path program, std::optional<std::filesystem::path> ca_file)
    : program_(std::move(program)), ca_file_(std::move(ca_file)) {}

namespace {

// Reads what is there on `fd` (non-blocking) into `into`; false once the pipe has ended or
// failed. More than `cap` bytes counts as an end too, with `over` set.
bool drain(int fd, std::string& into, std::size_t cap, bool& over) {
    std::array<char, 16384> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (into.size() + static_cast<std::size_t>(n) > cap) {
                over = true;
                return false;
            }
            into.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

tl::expected<Pipe, std::string> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(os_error_text(errno));
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    // Only our end reads without blocking; the helper's writes wait for room.
    ::fcntl(pipe.write.get(), F_SETFL, ::fcntl(pipe.write.get(), F_GETFL) & ~O_NONBLOCK);
    return pipe;
}

// Runs one transfer in the helper `program`. The body goes to `destination`, or, when
// `body` is given, into it through a pipe.
tl::expected<void, HttpsError> run_helper(const std::filesystem::path& program, const HelperTransfer& transfer,
                                          int destination, std::string* body) {
    // An empty path: the program's own folder, where the helper lives, couldn't be read.
    const std::string name = program.empty() ? std::string(kProgramName) : program.filename().string();
    auto outcome_pipe = make_pipe();
    if (!outcome_pipe) return tl::unexpected(failure(name + " couldn't be started: " + outcome_pipe.error()));
    tl::expected<Pipe, std::string> body_pipe = Pipe{};
    if (body) {
        body_pipe = make_pipe();
        if (!body_pipe) return tl::unexpected(failure(name + " couldn't be started: " + body_pipe.error()));
        destination = body_pipe->write.get();
    }

    ChildStart child;
    child.program = program.string();
    child.args = helper_arguments(transfer);
    child.output = destination;
    child.channel = outcome_pipe->write.get();
    const auto started = start_child(child);
    outcome_pipe->write.reset();
    body_pipe->write.reset();
    if (!started) return tl::unexpected(failure(name + " couldn't be started: " + started.error()));
    const pid_t pid = *started;
    // The helper is this process's child until it is reaped below, so its id can't pass to
    // another process meanwhile.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    const auto limits = transfer.limits;
    const bool has_deadline = limits.deadline.count() > 0;
    const auto kill_at = Steady::now() + limits.deadline + kDeadlineGrace;
    std::string outcome_text;
    bool outcome_open = true;
    bool body_open = body != nullptr;
    bool garbage = false;
    bool timed_out = false;
    bool exited = false;
    while (!exited && !garbage && !timed_out) {
        std::array<pollfd, 3> entries{};
        nfds_t count = 0;
        entries[count++] = pollfd{process.get(), POLLIN, 0};
        if (outcome_open) entries[count++] = pollfd{outcome_pipe->read.get(), POLLIN, 0};
        if (body_open) entries[count++] = pollfd{body_pipe->read.get(), POLLIN, 0};
        int wait_ms = -1;
        if (has_deadline) wait_ms = poll_timeout_ms(kill_at, std::chrono::minutes(1));
        if (!process) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);  // no pidfd: ask now and then
        const int ready = ::poll(entries.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        bool over = false;
        if (outcome_open) outcome_open = drain(outcome_pipe->read.get(), outcome_text, kHelperOutcomeCap, over);
        if (body_open) body_open = drain(body_pipe->read.get(), *body, limits.max_bytes, over);
        garbage = over;
        exited = child_end(pid).has_value();
        if (!exited && has_deadline && Steady::now() >= kill_at) timed_out = true;
    }
    if (exited) {
        // What it wrote before it ended is in the pipes.
        bool over = false;
        if (outcome_open) drain(outcome_pipe->read.get(), outcome_text, kHelperOutcomeCap, over);
        if (body_open) drain(body_pipe->read.get(), *body, limits.max_bytes, over);
        garbage = garbage || over;
    } else {
        ::kill(-pid, SIGKILL);  // its group: the helper and anything it started
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (timed_out) return tl::unexpected(HttpsError{Kind::too_slow, 0, {}});
    if (exited && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* text = ::sigabbrev_np(signal);
        return tl::unexpected(failure(name + " ended by signal " + (text ? "SIG" + std::string(text) : std::to_string(signal))));
    }
    auto answer = read_helper_answer(outcome_text);
    if (answer.fault == HelperAnswer::Fault::other_build)
        return tl::unexpected(failure(name + " is from another build of Corvanel (restart Corvanel to use it)"));
    if (!exited || garbage || answer.fault != HelperAnswer::Fault::none || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return tl::unexpected(failure(name + " gave no answer that can be read"));
    return answer.outcome;
}

}  // namespace

tl::expected<std::string, HttpsError> HelperHttpsClient::get(const std::string& url, const HttpsLimits& limits) {
    // The helper would say the same, without being started for it.
    if (url_scheme(url) != "https") return tl::unexpected(HttpsError{Kind::not_https, 0, {}});
    std::string body;
    auto done = run_helper(program_, HelperTransfer{url, limits, ca_file_, ::getpid()}, -1, &body);
    if (!done) return tl::unexpected(std::move(done.error()));
    return body;
}

tl::expected<void, HttpsError> HelperHttpsClient::download(const std::string& url, const HttpsLimits& limits,
                                                           int fd) {
    if (url_scheme(url) != "https") return tl::unexpected(HttpsError{Kind::not_https, 0, {}});
    return run_helper(program_, HelperTransfer{url, limits, ca_file_, ::getpid()}, fd, nullptr);
}

}  // namespace corvanel::platform
