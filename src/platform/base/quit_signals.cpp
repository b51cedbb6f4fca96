#include "platform/base/quit_signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>

#include "platform/base/files.h"
#include "platform/base/poll_timeout.h"

namespace corvanel::platform {

namespace {

// The pipe the handler writes each request into: its write end, and its read end for the
// waiting thread. Made once and kept for the process.
std::atomic<int> request_writer{-1};
int request_reader = -1;

// Runs on whichever thread the signal lands on, at any moment: it only writes one byte
// (a write to a pipe is async-signal-safe) and keeps errno as it found it. A full pipe
// already holds a request, so a failed write loses nothing.
extern "C" void on_quit_signal(int number) {
    const int saved = errno;
    const char byte = number == SIGINT ? 'I' : number == SIGHUP ? 'H' : 'T';
    const int fd = request_writer.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

class PipeQuit final : public QuitSignals {
public:
    std::string wait() override {
        for (;;)
            if (auto name = wait_for(std::chrono::milliseconds(-1))) return *name;
    }

    std::optional<std::string> wait_for(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int wait_ms = -1;
            if (limit.count() >= 0) wait_ms = poll_timeout_ms(deadline, std::chrono::seconds(1000));
            pollfd entry{request_reader, POLLIN, 0};
            const int ready = ::poll(&entry, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return std::nullopt;
            char byte = 0;
            const auto n = ::read(request_reader, &byte, 1);
            if (n == 1) return byte == 'I' ? "SIGINT" : byte == 'H' ? "SIGHUP" : "SIGTERM";
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return "a broken signal pipe";  // can't happen; quitting is the safe answer
        }
    }
};

tl::expected<void, std::string> install_handlers() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return tl::unexpected(fmt::format("Couldn't take the quit signals: {}", os_error_text(errno)));
    // The handler never waits: a request that finds the pipe full is already there.
    (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    request_reader = ends[0];
    request_writer.store(ends[1]);

    struct sigaction action{};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        // A program started to outlive its terminal (nohup) keeps ignoring the hang-up.
        struct sigaction inherited {};
        if (number == SIGHUP && ::sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(number, &action, nullptr) != 0)
            return tl::unexpected(fmt::format("Couldn't take the quit signals: {}", os_error_text(errno)));
    }
    // A mask handed down by whoever started the program must not hold the requests back.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return {};
}

}  // namespace

tl::expected<std::unique_ptr<QuitSignals>, std::string> take_quit_signals() {
    static const tl::expected<void, std::string> installed = install_handlers();
    if (!installed) return tl::unexpected(installed.error());
    return std::make_unique<PipeQuit>();
}

}  // namespace corvanel::platform
