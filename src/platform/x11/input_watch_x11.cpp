// Raw keyboard and mouse events of the whole X display through XInput2.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/base/thread_name.h"
#include "platform/desktop/input_watch.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keys.h"

namespace corvanel::platform {

namespace {

// The process id a top-level window (or one of its ancestors' clients) declares.
std::uint32_t window_pid(Display* d, Window w) {
    // Kept per thread: `start()` makes a new thread for each connection, so an atom learned from
    // one server is never used with the next.
    static thread_local Atom pid_atom = None;
    if (pid_atom == None) pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    // Climbs from `w` towards the root until a window declares a process id. Each level may cost
    // two round trips, so the climb stops after 16.
    for (int depth = 0; w != None && depth < 16; ++depth) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            // Xlib hands out format 32 items as `long`, 8 bytes each on 64-bit Linux, so the value
            // is read as one and then narrowed.
            const std::uint32_t pid =
                (n == 1 && format == 32) ? static_cast<std::uint32_t>(*reinterpret_cast<long*>(data)) : 0;
            XFree(data);
            if (pid) return pid;
        }
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root) return 0;
        w = parent;
    }
    return 0;
}

// The caller's thread uses the connection until `start()` launches `run()`; from then on it is
// that thread's until `stop()` has joined it. So `opcode_` and `injecting_` need no lock.
class X11InputWatch final : public InputWatch {
public:
    ~X11InputWatch() override { stop(); }

    tl::expected<void, std::string> start(Sink sink) override {
        // A watch already running ends first: assigning to a `std::thread` that is still joinable
        // would terminate the program.
        stop();
        auto display = x11::open_display();
        if (!display) return tl::unexpected(std::string("there's no X11 display"));
        Display* d = display.get();
        // The recorder's thread waits for the server's answers here, within their limit.
        std::optional<x11::AnswerDeadline> answering(std::in_place, d);
        int opcode = 0, event = 0, error = 0;
        int major = 2, minor = 0;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(d, &major, &minor) != Success) {
            return tl::unexpected(std::string("the X server has no XInput2"));
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        // The server reports this one only to a selection for `XIAllDevices`, and raw events only
        // to one on a root window, hence the arguments below. Button releases aren't asked for.
        XISetMask(bits, XI_HierarchyChanged);
        XIEventMask mask{XIAllDevices, sizeof(bits), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XSync(d, False);
        opcode_ = opcode;
        read_injecting_devices(d);
        answering.reset();
        if (x11::connection_lost(d)) return tl::unexpected(std::string("the connection to the X display broke"));
        // Must come before the thread starts: `stop()` above left it true, and `run()` would
        // return at once.
        stop_ = false;
        display_ = std::move(display);
        thread_ = named_thread("input watch", [this, sink = std::move(sink)] { run(sink); });
        return {};
    }

    // Joins before closing, since `run()` uses the connection to its very end. The sink must not
    // call this: it runs on the thread being joined. A second call does nothing.
    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        display_.reset();
    }

private:
    void read_injecting_devices(Display* d) {
        // Rebuilt from nothing, so the id of a device that has gone doesn't linger. The server's
        // own XTest devices carry "XTEST" in their names, and input faked through that extension
        // comes from them.
        injecting_.clear();
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (std::string_view(devices[i].name).find("XTEST") != std::string_view::npos) {
                injecting_.insert(devices[i].deviceid);
            }
        }
        if (devices) XIFreeDeviceInfo(devices);
    }

    bool own(Display* d, Window w) const {
        return w != None && window_pid(d, w) == static_cast<std::uint32_t>(::getpid());
    }

    Window focused(Display* d) const {
        static thread_local Atom active = None;
        if (active == None) active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        Window w = None;
        if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            if (n == 1 && format == 32) w = static_cast<Window>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        // Without a usable active window property, the input focus stands in. It may be
        // `PointerRoot`, a constant and not a window, which mustn't be queried as one.
        if (w == None) {
            int revert = 0;
            XGetInputFocus(d, &w, &revert);
            if (w == PointerRoot) w = None;
        }
        return w;
    }

    void run(const Sink& sink) {
        Display* d = display_.get();
        while (!stop_ && !x11::connection_lost(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 50);
            while (!stop_ && XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                // `XGetEventData` comes last, so an event skipped here has no data to free.
                if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(d, cookie))
                    continue;
                {
                    // Each input asks the server a question or two (the window in front): one it
                    // doesn't answer in time cuts the connection, and the watch ends, so a
                    // recording stops however the server fares.
                    const x11::AnswerDeadline answering(d);
                    handle(d, cookie, sink);
                }
                XFreeEventData(d, cookie);
                if (x11::connection_lost(d)) break;
            }
        }
        // The recorder's thread closes the connection.
        x11::let_go_if_broken(d);
    }

    void handle(Display* d, XGenericEventCookie* cookie, const Sink& sink) {
        if (cookie->evtype == XI_HierarchyChanged) {
            read_injecting_devices(d);
            return;
        }
        const auto* raw = static_cast<XIRawEvent*>(cookie->data);
        // Each input comes twice, from its own device and again from the master device
        // it drives: take the device's own copy only.
        if (raw->deviceid != raw->sourceid) return;
        WatchedInput input;
        input.injected = injecting_.count(raw->sourceid) > 0;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            // Group 0, level 0 is the key without modifiers: A gives the same keysym with Shift
            // held or not.
            const KeySym keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
            const auto vk = x11::vk_for_keysym(keysym);
            if (!vk) return;
            input.kind =
                cookie->evtype == XI_RawKeyPress ? WatchedInput::Kind::KeyDown : WatchedInput::Kind::KeyUp;
            input.vk = *vk;
            input.own_window = own(d, focused(d));
            sink(input);
            return;
        }
        // A button press: 1 left, 2 middle, 3 right, 4 and 5 the wheel away and toward.
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned state = 0;
        // The raw event's position isn't used; the server is asked where the pointer is now.
        // `child` is the root's child under it, or None over the bare root, which counts as not
        // our own.
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &state);
        input.own_window = own(d, child);
        // X numbers middle before right, `WatchedInput` the reverse: 3 becomes 1, and 2 stays 2.
        // Each wheel notch is a press of its own, so three notches away arrive as three inputs of
        // 1. Other buttons never reach the sink.
        switch (raw->detail) {
            case 1:
                input.button = 0;
                break;
            case 2:
                input.button = 2;
                break;
            case 3:
                input.button = 1;
                break;
            case 4:
                input.kind = WatchedInput::Kind::Wheel;
                input.notches = 1;
                break;
            case 5:
                input.kind = WatchedInput::Kind::Wheel;
                input.notches = -1;
                break;
            default:
                return;
        }
        if (input.kind != WatchedInput::Kind::Wheel) {
            input.kind = WatchedInput::Kind::Button;
            input.x = rx;
            input.y = ry;
        }
        sink(input);
    }

    x11::DisplayPtr display_;
    std::thread thread_;
    std::atomic<bool> stop_{true};
    // The server assigns this number at run time; it tells XInput2's generic events from those of
    // other extensions.
    int opcode_ = 0;
    std::set<int> injecting_;
};

}  // namespace

std::shared_ptr<InputWatch> make_x11_input_watch() {
    return std::make_shared<X11InputWatch>();
}

}  // namespace corvanel::platform
