#include "xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process/spawn_setup.h"

extern char** environ;

namespace corvanel::testing {

namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, std::vector<int> keep = {}) {
    std::vector<std::string> words = argv;
    std::vector<char*> args = platform::argv_pointers(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int fd : keep) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a server left stopped takes the signal once it goes on
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Reads until a line end, the writer's end or the time is up; `ended` tells whether the
// writer ended first.
std::string read_line(int fd, std::chrono::milliseconds limit, bool* ended = nullptr) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c = 0;
        const auto n = ::read(fd, &c, 1);
        if (n <= 0 && ended) *ended = true;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

bool window_manager_ready(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ready = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                                          &format, &n, &after, &data) == Success &&
                       n == 1;
    if (data) XFree(data);
    return ready;
}

// Starts Xvfb on a free display, or on `on` (":7") when one is named, and gives its number
// ("7") once it takes clients; empty, with `error` set, when it couldn't be had. `taken` tells
// whether Xvfb ended at once without taking clients, as it does on a display already served.
std::string start_xvfb(const std::string& screen, pid_t& server, std::string& error,
                       const std::string& on = {}, bool* taken = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "no pipe for Xvfb";
        return {};
    }
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                     screen, "-nolisten",  "tcp",   "-noreset"};
    if (!on.empty()) argv.insert(argv.begin() + 1, on);
    server = spawn(argv, -1, -1, {fds[1]});
    ::close(fds[1]);
    if (server <= 0) {
        ::close(fds[0]);
        error = "Xvfb couldn't be started: install it with scripts/setup";
        return {};
    }
    std::string display = read_line(fds[0], 20s, taken);
    ::close(fds[0]);
    if (display.empty()) {
        error = "Xvfb didn't tell its display";
        stop(server);
    }
    return display;
}

// A test's own servers take display numbers far above the ones `-displayfd` hands out (the
// lowest free), so a shared server starting beside them never lands on one, even while the
// private server is down. Private servers share these numbers through a lock on a file of
// each number's own, which the system lets go when the process ends however it ends. The
// files stay: one removed while locked could be locked again through a new file of the name.
constexpr int kFirstPrivateDisplay = 400;
constexpr int kPrivateDisplays = 2000;

// The lock's descriptor when the number is this caller's to use; -1 when another holds it.
int hold_display(int number) {
    const std::string path = "/tmp/.corvanel-test-X" + std::to_string(number) + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::start(std::string& error) {
    std::unique_ptr<PrivateXServer> server(new PrivateXServer);
    // Tests running side by side start from different numbers.
    static int started = 0;
    const int first = static_cast<int>((::getpid() * 31 + started++ * 7) % kPrivateDisplays);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int number = kFirstPrivateDisplay + (first + attempt) % kPrivateDisplays;
        const int held = hold_display(number);
        if (held < 0) continue;
        // Held here, the number can still be served by a server that isn't a test's: Xvfb
        // then ends at once, and the next number is tried. Any other failure is the answer.
        const std::string display = ":" + std::to_string(number);
        bool taken = false;
        error.clear();
        if (!start_xvfb("640x480x24", server->server_, error, display, &taken).empty()) {
            server->held_ = held;
            server->display_ = display;
            return server;
        }
        ::close(held);
        if (!taken) return nullptr;
    }
    error = "no free display number for a private X server";
    return nullptr;
}

PrivateXServer::~PrivateXServer() {
    end();
    if (held_ >= 0) ::close(held_);
}

void PrivateXServer::end() {
    stop(server_);
}

void PrivateXServer::pause() {
    if (server_ > 0) ::kill(server_, SIGSTOP);
}

void PrivateXServer::resume() {
    if (server_ > 0) ::kill(server_, SIGCONT);
}

bool PrivateXServer::start_again(std::string& error) {
    end();
    return !start_xvfb("640x480x24", server_, error, display_).empty();
}

void XvfbEnvironment::SetUp() {
    std::string error;
    const std::string display = start_xvfb(options_.screen, server_, error);
    ASSERT_FALSE(display.empty()) << error;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    if (!options_.window_manager) return;
    manager_ = spawn({"openbox", "--sm-disable"}, -1, -1);
    ASSERT_GT(manager_, 0) << "openbox couldn't be started: install it with scripts/setup";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
        ready = window_manager_ready(d);
        if (!ready) std::this_thread::sleep_for(10ms);
        int status = 0;
        if (::waitpid(manager_, &status, WNOHANG) == manager_) {
            manager_ = -1;
            break;
        }
    }
    // The manager sets its hints before it has finished starting, and a window mapped
    // meanwhile may never be shown: it is up once a window mapped now gets shown.
    bool shown = false;
    for (int attempt = 0; ready && attempt < 100 && !shown; ++attempt) {
        const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        for (int i = 0; i < 20 && !shown; ++i) {
            XWindowAttributes a;
            shown = XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
            if (!shown) std::this_thread::sleep_for(10ms);
        }
        XDestroyWindow(d, probe);
        XSync(d, False);
    }
    XCloseDisplay(d);
    ASSERT_TRUE(ready && shown) << "openbox didn't come up";
}

void XvfbEnvironment::TearDown() {
    stop(manager_);
    stop(server_);
}

::testing::Environment* use_xvfb(XvfbOptions options) {
    return ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(std::move(options)));
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input, bool capture) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn(argv, in[0], capture ? out[1] : -1);
    ::close(in[0]);
    ::close(out[1]);
    ProgramRun run;
    if (pid <= 0) {
        ::close(in[1]);
        ::close(out[0]);
        return run;
    }
    if (!input.empty()) {
        [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    while (capture && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace corvanel::testing
