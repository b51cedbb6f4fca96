/*
 * Turns SIGINT and SIGTERM into reads on a descriptor: take_quit_signals blocks both and opens the
 * signalfd, and the object it returns owns that descriptor and sleeps in wait() until one is
 * pending.
 */
#include "platform/quit_signals.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace corvanel::platform {

namespace {

class SignalFdQuit final : public QuitSignals {
public:
    explicit SignalFdQuit(UniqueFd fd) : fd_(std::move(fd)) {}

    std::string wait() override {
        signalfd_siginfo info{};
        for (;;) {
            const auto n = ::read(fd_.get(), &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info)) break;
            if (n < 0 && errno == EINTR) continue;
            return "a broken signal descriptor";  // can't happen; quitting is the safe answer
        }
        // The descriptor's set holds just these two signals, so one that isn't SIGINT is SIGTERM.
        return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }

private:
    UniqueFd fd_;
};

}  // namespace

tl::expected<std::unique_ptr<QuitSignals>, std::string> take_quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking comes first: an unblocked signal would take its default action and end the program
    // instead of staying pending for the descriptor.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        return tl::unexpected(fmt::format("Couldn't take the quit signals: {}", os_error_text(error)));
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) return tl::unexpected(fmt::format("Couldn't take the quit signals: {}", os_error_text(errno)));
    return std::make_unique<SignalFdQuit>(std::move(fd));
}

}  // namespace corvanel::platform
