#include "platform/x11/x11_display.h"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace corvanel::platform::x11 {

namespace {

struct ErrorLog {
    unsigned long count = 0;
    int last_code = 0;
    bool lost = false;
    // Which opening registered the connection. A connection closed is forgotten only while
    // its entry is still its own: another opened meanwhile at the freed address has
    // registered itself since, and stays (its errors would otherwise reach Xlib's default
    // handler, which ends the program).
    std::uint64_t opening = 0;
};

// Guards the list and the handlers' state; held only for a look-up or an update, never
// across a request to an X server.
std::mutex g_mutex;
std::uint64_t g_openings = 0;
// This list and the two reporters below are kept for the life of the process, never
// destroyed: a connection of a thread that is never joined may break while the process ends.
std::map<Display*, ErrorLog>& own_displays() {
    static auto& displays = *new std::map<Display*, ErrorLog>;
    return displays;
}
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
// Told once when a connection of ours breaks, and once more only after a connection was
// opened again since: the X server going away is one line, however many connections it took.
std::function<void(const std::string&)>& loss_reporter() {
    static auto& report = *new std::function<void(const std::string&)>;
    return report;
}
bool g_loss_told = false;
// Told when a connection opens after one broke or an open failed.
std::function<void()>& back_reporter() {
    static auto& back = *new std::function<void()>;
    return back;
}
bool g_display_away = false;
// A connection of ours broke and none has opened since.
bool g_display_lost = false;

int on_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_mutex);
        auto& displays = own_displays();
        if (auto it = displays.find(display); it != displays.end()) {
            ++it->second.count;
            it->second.last_code = event->error_code;
            return 0;
        }
    }
    return g_previous ? g_previous(display, event) : 0;
}

// Called first when a connection breaks (Xlib's own handler would print a line and end the
// program here). For a connection of ours it notes the loss and returns, and Xlib then calls
// the connection's exit handler below, which returns too: the connection is dead, the program
// goes on. Another connection of the process goes to whatever handler was there before.
int on_io_error(Display* display) {
    std::function<void(const std::string&)> report;
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = own_displays().find(display); it != own_displays().end()) {
            it->second.lost = true;
            if (!g_loss_told && loss_reporter()) report = loss_reporter();
            g_loss_told = true;
            g_display_away = true;
            g_display_lost = true;
        } else {
            previous = g_previous_io;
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
    std::lock_guard lock(g_mutex);
    if (auto it = own_displays().find(display); it != own_displays().end()) it->second.lost = true;
}

// Whether the X server of $DISPLAY takes a connection: xcb makes one and lets it go. Xlib
// holds a lock of its own for the whole process while it connects, one that the
// bookkeeping of every extension (XTest, XInput, XRandR) takes too, also when a connection
// closes. A server that takes the connection but never answers would hold all of those
// behind it; asked here first, it holds up only the thread that asks, and Xlib connects
// only to a server that has just answered.
bool server_answers() {
    int screen = 0;
    xcb_connection_t* probe = xcb_connect(nullptr, &screen);
    const bool answered = xcb_connection_has_error(probe) == 0;
    xcb_disconnect(probe);
    return answered;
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
    // Until XCloseDisplay frees it, no other connection can sit at this address.
    std::uint64_t opening = 0;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = own_displays().find(d); it != own_displays().end()) opening = it->second.opening;
    }
    XCloseDisplay(d);
    std::lock_guard lock(g_mutex);
    if (auto it = own_displays().find(d); it != own_displays().end() && it->second.opening == opening)
        own_displays().erase(it);
}

DisplayPtr open_display() {
    // Before any other Xlib call of the process, and once; no request goes to a server.
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XErrorHandler previous = XSetErrorHandler(on_error);
        XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
        std::lock_guard lock(g_mutex);
        g_previous = previous;
        g_previous_io = previous_io;
    });
    Display* display = server_answers() ? XOpenDisplay(nullptr) : nullptr;
    if (display) XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
    std::function<void()> back;
    {
        std::lock_guard lock(g_mutex);
        if (!display) {
            g_display_away = true;
            return nullptr;
        }
        own_displays()[display] = ErrorLog{.opening = ++g_openings};
        g_loss_told = false;
        if (g_display_away) back = back_reporter();
        g_display_away = false;
        g_display_lost = false;
    }
    DisplayPtr opened(display);
    if (back) back();
    return opened;
}

void report_connection_loss(std::function<void(const std::string&)> report) {
    std::lock_guard lock(g_mutex);
    loss_reporter() = std::move(report);
}

void report_display_back(std::function<void()> back) {
    std::lock_guard lock(g_mutex);
    back_reporter() = std::move(back);
}

bool display_lost() {
    std::lock_guard lock(g_mutex);
    return g_display_lost;
}

unsigned long error_count(Display* display) {
    std::lock_guard lock(g_mutex);
    auto& displays = own_displays();
    auto it = displays.find(display);
    return it == displays.end() ? 0 : it->second.count;
}

int last_error_code(Display* display) {
    std::lock_guard lock(g_mutex);
    auto& displays = own_displays();
    auto it = displays.find(display);
    return it == displays.end() ? 0 : it->second.last_code;
}

bool connection_lost(Display* display) {
    std::lock_guard lock(g_mutex);
    auto& displays = own_displays();
    auto it = displays.find(display);
    return it != displays.end() && it->second.lost;
}

}  // namespace corvanel::platform::x11
