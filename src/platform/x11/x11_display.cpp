#include "platform/x11/x11_display.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/thread_name.h"

namespace corvanel::platform::x11 {

namespace {

using Steady = std::chrono::steady_clock;

struct ErrorLog {
    unsigned long count = 0;
    int last_code = 0;
    bool lost = false;
    // Cut because the server didn't answer in time.
    bool silent = false;
    // Which opening registered the connection. A connection closed is forgotten only while
    // its entry is still its own: another opened meanwhile at the freed address has
    // registered itself since, and stays (its errors would otherwise reach Xlib's default
    // handler, which ends the program).
    std::uint64_t opening = 0;
    // The display it was opened to, such as ":0".
    std::string name;
    // The locks Xlib took on it for the thread that found it broken, not let go yet.
    int holds = 0;
    std::thread::id held_by;
};

// One asking of a display's server whether it takes a connection and answers, on a thread
// of its own. Whoever opens that display meanwhile waits for the same asking, each until
// `overdue`: past it the server counts as silent, and stays so until the asking ends.
// What asking a server whether it takes a connection found.
enum class Answer { answered, refused, unreachable, silent };

struct Probe {
    Steady::time_point overdue;
    bool done = false;
    Answer answer{};
};

// An `AnswerDeadline` armed: the connection is cut at `due` unless renewed or let go.
struct Armed {
    Display* display = nullptr;
    int fd = -1;
    Steady::time_point due;
};

// Everything this file keeps, under one short lock: held for a look-up or an update, never
// across a request to an X server. Made once and never destroyed, since threads that are
// never joined (the probes, the deadline watch, Xlib's handlers on any thread) read it
// until the process is gone.
struct State {
    std::mutex mutex;
    std::uint64_t openings = 0;
    std::map<Display*, ErrorLog> displays;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previous_io = nullptr;
    // Told once when a connection of ours breaks, and once more only after a connection was
    // opened again since: the X server going away is one line, however many connections it
    // took.
    std::function<void(const std::string&)> loss_reporter;
    bool loss_told = false;
    // Told when a connection opens after one broke or an open failed.
    std::function<void()> back_reporter;
    bool display_away = false;
    // A connection of ours broke and none has opened since.
    bool display_lost = false;

    // The askings in flight, by display name; one ends here when it ends.
    std::map<std::string, std::shared_ptr<Probe>> probes;
    // An asking ended, or became overdue sooner.
    std::condition_variable probe_ended;

    std::map<std::uint64_t, Armed> armed;
    std::uint64_t next_armed = 0;
    bool watching = false;
    std::condition_variable armed_changed;
};

State& state() {
    static auto* const kept = new State;
    return *kept;
}

int on_error(Display* display, XErrorEvent* event) {
    auto& s = state();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.displays.find(display); it != s.displays.end()) {
            ++it->second.count;
            it->second.last_code = event->error_code;
            return 0;
        }
        previous = s.previous;
    }
    return previous ? previous(display, event) : 0;
}

// Called first when a connection breaks (Xlib's own handler would print a line and end the
// program here). For a connection of ours it notes the loss and returns, and Xlib then calls
// the connection's exit handler below, which returns too: the connection is dead, the program
// goes on. Another connection of the process goes to whatever handler was there before. A
// connection cut for not answering is noted as broken but doesn't say the server went away.
int on_io_error(Display* display) {
    auto& s = state();
    std::function<void(const std::string&)> report;
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.displays.find(display); it != s.displays.end()) {
            it->second.lost = true;
            ++it->second.holds;
            it->second.held_by = std::this_thread::get_id();
            s.display_away = true;
            if (!it->second.silent) {
                if (!s.loss_told && s.loss_reporter) report = s.loss_reporter;
                s.loss_told = true;
                s.display_lost = true;
            }
        } else {
            previous = s.previous_io;
        }
    }
    if (report) {
        const char* name = DisplayString(display);
        report(fmt::format("Lost the connection to the X display {}; keys that type, click, use the clipboard or "
                           "windows, and following the program in front, can't work until it is back",
                           name != nullptr ? name : ""));
    }
    // Not under the lock: the previous handler may end the program.
    if (previous) return previous(display);
    return 0;
}

// Called in place of Xlib's exit when a connection of ours breaks.
void on_connection_lost(Display* display, void*) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.displays.find(display); it != s.displays.end()) it->second.lost = true;
}

// Whether anything takes connections where xcb looks for the server of display `name`: for
// a local display (":0", "unix:0") its abstract socket name, then its socket file; for
// another host, TCP port 6000 plus the display number. The connection is let go at once.
bool server_listens(const std::string& name) {
    char* host = nullptr;
    int number = 0;
    if (xcb_parse_display(name.c_str(), &host, &number, nullptr) == 0) return false;
    const std::string host_name = host != nullptr ? host : "";
    std::free(host);
    const auto reaches = [](int fd, const sockaddr* address, socklen_t length) {
        const bool reached = fd >= 0 && ::connect(fd, address, length) == 0;
        if (fd >= 0) ::close(fd);
        return reached;
    };
    if (host_name.empty() || host_name == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        for (const bool abstract : {true, false}) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path + (abstract ? 1 : 0), sizeof(address.sun_path) - 2);
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size());
            if (reaches(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                        reinterpret_cast<const sockaddr*>(&address), length))
                return true;
        }
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_name.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0)
        return false;
    bool reached = false;
    for (const addrinfo* at = found; at != nullptr && !reached; at = at->ai_next)
        reached = reaches(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol),
                          at->ai_addr, at->ai_addrlen);
    ::freeaddrinfo(found);
    return reached;
}

// Asks once, through xcb, whether the server of `name` takes a connection and answers,
// and lets the connection go. xcb tells a server that refused the connection from none
// there alike; a server that is there is told by what takes a connection at its address.
Answer ask_server(const std::string& name) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
    const bool answered = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (answered) return Answer::answered;
    return server_listens(name) ? Answer::refused : Answer::unreachable;
}

void end_probe(const std::string& name, const std::shared_ptr<Probe>& probe, Answer answer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    probe->done = true;
    probe->answer = answer;
    if (auto it = s.probes.find(name); it != s.probes.end() && it->second == probe) s.probes.erase(it);
    s.probe_ended.notify_all();
}

// Starts asking the server of `name` on a thread of its own, unless an asking is in flight
// already; called under the lock. The asking counts as overdue from `overdue` on. False when
// no thread could be had.
bool start_probe(State& s, const std::string& name, Steady::time_point overdue) {
    if (auto it = s.probes.find(name); it != s.probes.end()) {
        if (overdue < it->second->overdue) {
            it->second->overdue = overdue;
            s.probe_ended.notify_all();  // whoever waits for it may stop now
        }
        return true;
    }
    auto probe = std::make_shared<Probe>();
    probe->overdue = overdue;
    try {
        named_thread("x connect", [name, probe] { end_probe(name, probe, ask_server(name)); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    s.probes[name] = std::move(probe);
    return true;
}

// Whether the X server of `name` takes a connection and answers. Xlib holds a lock of its
// own for the whole process while it connects, one that the bookkeeping of every extension
// (XTest, XInput, XRandR) takes too, also when a connection closes. A server that takes the
// connection but never answers would hold all of those behind it; asked here first, on a
// thread that may be left waiting, it holds up nobody beyond `kAnswerLimit`, and Xlib
// connects only to a server that has just answered. One asking that stays unanswered is
// left to end when the server answers or hangs up, and every opening meanwhile shares it.
Answer server_answers(const std::string& name) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!start_probe(s, name, Steady::now() + kAnswerLimit)) {
        lock.unlock();
        return ask_server(name);  // no thread: asked here
    }
    const auto probe = s.probes.at(name);
    while (!probe->done && Steady::now() < probe->overdue) s.probe_ended.wait_until(lock, probe->overdue);
    if (!probe->done) return Answer::silent;
    return probe->answer;
}

// How long the deadline watch stays without a deadline armed before it ends; the next
// deadline starts it again.
constexpr auto kWatchIdle = std::chrono::seconds(10);

// The one thread that cuts the connections whose answers are overdue. It sleeps while no
// deadline is armed, and ends once none was for a while.
void watch_deadlines() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        const auto first = std::min_element(s.armed.begin(), s.armed.end(),
                                            [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (first == s.armed.end()) {
            if (!s.armed_changed.wait_for(lock, kWatchIdle, [&s] { return !s.armed.empty(); })) {
                s.watching = false;
                return;
            }
            continue;
        }
        if (const auto due = first->second.due; Steady::now() < due) {
            s.armed_changed.wait_until(lock, due);
            continue;
        }
        // Noted first, so the thread that finds the connection cut tells silence from a loss.
        // Shutting down only the reading side ends the waiting read at once and raises no
        // SIGPIPE on a thread writing meanwhile; the descriptor stays open until the guard
        // is let go, which needs this lock, so it can't be another's by then.
        const Armed cut = first->second;
        s.armed.erase(first);
        std::string name;
        if (auto it = s.displays.find(cut.display); it != s.displays.end()) {
            it->second.silent = true;
            name = it->second.name;
        }
        ::shutdown(cut.fd, SHUT_RD);
        // Until its server answers a connection again, the display counts as silent.
        if (!name.empty()) (void)start_probe(s, name, Steady::now());
    }
}

}  // namespace

void name_authority_file() {
    const char* named = std::getenv("XAUTHORITY");
    if (named != nullptr) return;  // also when empty: then no file is read at all
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;  // no file to read either way
    const std::string folder = home;
    const std::string file = folder == "/" ? "/.Xauthority" : folder + "/.Xauthority";
    ::setenv("XAUTHORITY", file.c_str(), 0);
}

void DisplayCloser::operator()(Display* d) const {
    if (!d) return;
    let_go_if_broken(d);
    auto& s = state();
    // Until XCloseDisplay frees it, no other connection can sit at this address.
    std::uint64_t opening = 0;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.displays.find(d); it != s.displays.end()) opening = it->second.opening;
    }
    XCloseDisplay(d);
    std::lock_guard lock(s.mutex);
    if (auto it = s.displays.find(d); it != s.displays.end() && it->second.opening == opening)
        s.displays.erase(it);
}

DisplayPtr open_display(NoConnection* why) {
    auto& s = state();
    if (why) *why = NoConnection::unreachable;
    // Before any other Xlib call of the process, and once; no request goes to a server.
    static std::once_flag once;
    std::call_once(once, [&s] {
        XInitThreads();
        XErrorHandler previous = XSetErrorHandler(on_error);
        XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
        std::lock_guard lock(s.mutex);
        s.previous = previous;
        s.previous_io = previous_io;
    });
    const char* named = std::getenv("DISPLAY");
    const std::string name = named != nullptr ? named : "";
    Display* display = nullptr;
    if (!name.empty()) {
        const Answer answer = server_answers(name);
        if (answer == Answer::answered) display = XOpenDisplay(name.c_str());
        if (why && answer == Answer::silent) *why = NoConnection::silent;
        if (why && answer == Answer::refused) *why = NoConnection::refused;
    }
    if (display) XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
    std::function<void()> back;
    {
        std::lock_guard lock(s.mutex);
        if (!display) {
            s.display_away = true;
            return nullptr;
        }
        auto& opened = s.displays[display];
        opened = ErrorLog{};
        opened.opening = ++s.openings;
        opened.name = name;
        s.loss_told = false;
        if (s.display_away) back = s.back_reporter;
        s.display_away = false;
        s.display_lost = false;
    }
    DisplayPtr opened(display);
    if (back) back();
    return opened;
}

AnswerDeadline::AnswerDeadline(Display* display) : display_(display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.watching) {
        try {
            named_thread("x deadline", watch_deadlines).detach();
        } catch (const std::system_error&) {
            return;  // no watch to be had: the call goes unguarded
        }
        s.watching = true;
    }
    id_ = ++s.next_armed;
    s.armed[id_] = Armed{display, ConnectionNumber(display), Steady::now() + kAnswerLimit};
    s.armed_changed.notify_all();
}

AnswerDeadline::~AnswerDeadline() {
    if (id_ != 0) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.armed.erase(id_);
    }
    let_go_if_broken(display_);
}

void AnswerDeadline::renew() {
    if (id_ == 0) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Later only: the watch, sleeping until the earliest deadline, needn't hear of it.
    if (auto it = s.armed.find(id_); it != s.armed.end()) it->second.due = Steady::now() + kAnswerLimit;
}

void let_go_if_broken(Display* display) {
    auto& s = state();
    // Letting go may find the connection broken once more, and be held again.
    for (;;) {
        int holds = 0;
        {
            std::lock_guard lock(s.mutex);
            auto it = s.displays.find(display);
            if (it == s.displays.end() || it->second.holds == 0 || it->second.held_by != std::this_thread::get_id())
                return;
            holds = std::exchange(it->second.holds, 0);
        }
        for (int i = 0; i < holds; ++i) XUnlockDisplay(display);
    }
}

void report_connection_loss(std::function<void(const std::string&)> report) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.loss_reporter = std::move(report);
}

void report_display_back(std::function<void()> back) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.back_reporter = std::move(back);
}

bool display_lost() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.display_lost;
}

unsigned long error_count(Display* display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.displays.find(display);
    return it == s.displays.end() ? 0 : it->second.count;
}

int last_error_code(Display* display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.displays.find(display);
    return it == s.displays.end() ? 0 : it->second.last_code;
}

bool connection_lost(Display* display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.displays.find(display);
    return it != s.displays.end() && it->second.lost;
}

bool connection_silent(Display* display) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.displays.find(display);
    return it != s.displays.end() && it->second.silent;
}

}  // namespace corvanel::platform::x11
