/*
 * Spawns a dbus-daemon whose standard output is a pipe, reads the bus address from it, and returns
 * an object that owns the process until its destructor ends and reaps it. A failed pipe, spawn or
 * address read gives null and a reason instead.
 */
#include "dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/process/spawn_setup.h"

extern char** environ;

namespace corvanel::testing {

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& error) {
    std::array<int, 2> fds{};
    // Both ends close on exec; the copy that dup2 puts on descriptor 1 doesn't, so the daemon
    // keeps just its standard output.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words = {"dbus-daemon", "--session", "--nofork", "--print-address"};
    std::vector<char*> argv = platform::argv_pointers(words);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns its error number, so the message is made from that and not from errno.
    if (spawned != 0) {
        ::close(fds[0]);
        error = std::string("dbus-daemon: ") + std::strerror(spawned);
        return nullptr;
    }
    // The address is the first line the daemon prints.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fds[0], POLLIN, 0};
        // Waiting in steps of 100 ms lets the loop check its ten-second deadline while the daemon
        // prints nothing.
        if (::poll(&entry, 1, 100) <= 0) continue;
        std::array<char, 512> buffer{};
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        if (got <= 0) break;
        line.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    const auto newline = line.find('\n');
    if (newline == std::string::npos || newline == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        error = "dbus-daemon printed no address";
        return nullptr;
    }
    return std::unique_ptr<PrivateBus>(new PrivateBus(pid, line.substr(0, newline)));
}

PrivateBus::~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped daemon takes the signal once it goes on
    // A signal can interrupt waitpid; trying again keeps the ended daemon from staying a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace corvanel::testing
