#pragma once

// A small X client of the tests' own: a window that takes the focus and listens to the
// keys it gets, reading each with the key map as it stands when the key arrives.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::testing {

struct SeenKey {
    unsigned long keysym = 0;
    unsigned state = 0;  // the modifiers held
};

class ProbeWindow {
public:
    // `type`: the window's _NET_WM_WINDOW_TYPE, none for a plain window; `unmanaged`: the
    // window manager leaves it alone (override-redirect), as it does its own helpers.
    explicit ProbeWindow(const char* title, int width = 400, int height = 300, const char* type = nullptr,
                         bool unmanaged = false) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 50, 60, width, height, 0, 0, 0xFFFFFF);
        XStoreName(display_, window_, title);
        if (type != nullptr) {
            const Atom atom = XInternAtom(display_, type, False);
            XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                            32, PropModeReplace, reinterpret_cast<const unsigned char*>(&atom), 1);
        }
        if (unmanaged) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        }
        const long pid = static_cast<long>(::getpid());
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
        XMapRaised(display_, window_);
        XSync(display_, False);
        // Wait until the window is shown.
        for (int i = 0; i < 500; ++i) {
            XWindowAttributes a;
            XGetWindowAttributes(display_, window_, &a);
            if (a.map_state == IsViewable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ProbeWindow() {
        if (display_) XCloseDisplay(display_);
    }
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    Window window() const { return window_; }

    void focus() {
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    // The keys pressed in the window until `count` have come or a few seconds passed.
    std::vector<SeenKey> keys(std::size_t count) {
        std::vector<SeenKey> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (!XPending(display_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            } else if (event.type == KeyPress) {
                out.push_back({XLookupKeysym(&event.xkey, 0), event.xkey.state});
            }
        }
        return out;
    }

private:
    Display* display_ = nullptr;
    Window window_ = None;
};

// The character a keysym types.
inline char32_t keysym_char(unsigned long keysym) {
    if ((keysym & 0xFF000000UL) == 0x01000000UL) return static_cast<char32_t>(keysym & 0x00FFFFFF);
    return static_cast<char32_t>(keysym);
}

// Asks the desktop's windows (a platform::Windows) to bring `id` to the front and waits a
// little until they say it is there; true once it is.
template <class Windows, class Id>
bool bring_to_front(Windows& windows, Id id) {
    windows.activate(id);
    for (int i = 0; i < 200 && windows.foreground() != id; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return windows.foreground() == id;
}

}  // namespace corvanel::testing
