#include "platform/x11/x11_display.h"

#include <map>
#include <mutex>

namespace corvanel::platform::x11 {

namespace {

struct ErrorLog {
    unsigned long count = 0;
    int last_code = 0;
    bool lost = false;
};

std::mutex g_mutex;
// Held from opening a connection until it is registered, and from closing one until it is
// forgotten, so a connection opened meanwhile at a freed address is never dropped from the
// list (its errors would then reach Xlib's default handler, which ends the program). Never
// taken by the error handlers.
std::mutex g_lifetime;
std::map<Display*, ErrorLog>& own_displays() {
    static std::map<Display*, ErrorLog> displays;
    return displays;
}
XErrorHandler g_previous = nullptr;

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

// Called in place of Xlib's exit when the connection breaks.
void on_connection_lost(Display* display, void*) {
    std::lock_guard lock(g_mutex);
    if (auto it = own_displays().find(display); it != own_displays().end()) it->second.lost = true;
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
    if (!d) return;
    std::lock_guard lifetime(g_lifetime);
    XCloseDisplay(d);
    std::lock_guard lock(g_mutex);
    own_displays().erase(d);
}

DisplayPtr open_display() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XErrorHandler previous = XSetErrorHandler(on_error);
        std::lock_guard lock(g_mutex);
        g_previous = previous;
    });
    std::lock_guard lifetime(g_lifetime);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
    std::lock_guard lock(g_mutex);
    own_displays()[display] = {};
    return DisplayPtr(display);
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
