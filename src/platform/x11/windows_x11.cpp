// Top-level windows through the window manager's EWMH hints, monitors through XRandR.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/thread_name.h"
#include "platform/desktop/windows.h"
#include "platform/x11/x11_display.h"

namespace corvanel::platform {

namespace {

using namespace std::chrono_literals;

// How long a request to the window manager gets to show its effect.
constexpr auto kSettleLimit = 1000ms;
constexpr long kSourcePager = 2;  // requests come from a tool acting for the user

// Why a window can't be moved: no X server, or one that didn't answer in time.
constexpr std::string_view kNoDisplay = "there's no X11 display";
constexpr std::string_view kNoAnswer = "the X display didn't answer";

std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t w = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const std::int64_t h = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    return w * h;
}

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// A property of 32-bit items (windows, atoms, numbers); empty when the window hasn't got it.
std::vector<long> property_longs(Display* d, Window w, Atom property, Atom type) {
    std::vector<long> out;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
        if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        XFree(data);
    }
    return out;
}

// Follows the window in front through the window manager's _NET_ACTIVE_WINDOW on the root
// window and the title and process properties of the window it names, on a connection and a
// thread of its own that sleep until the X server sends something. A window manager that
// doesn't keep _NET_ACTIVE_WINDOW leaves only the input focus, which X doesn't announce to
// other clients: then `changed` runs four times a second. A connection that breaks is made
// again after a second.
class X11FrontWindowWatch final : public FrontWindowWatch {
public:
    X11FrontWindowWatch(int stop, std::function<void()> changed) : stop_(stop), changed_(std::move(changed)) {
        thread_ = named_thread("window watch", [this] { run(); });
    }
    ~X11FrontWindowWatch() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }

private:
    static constexpr int kFocusPollMs = 250;
    static constexpr int kReconnectMs = 1000;

    // Waits for the X connection (or only for the time-out when `fd` is -1); false once
    // the watch ends.
    bool wait(int fd, int timeout_ms, bool& readable) {
        std::array<pollfd, 2> fds{{{stop_, POLLIN, 0}, {fd, POLLIN, 0}}};
        for (;;) {
            const int n = ::poll(fds.data(), fd < 0 ? 1 : 2, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && fds[0].revents != 0) return false;
            readable = n > 0;
            return true;
        }
    }

    void run() {
        for (;;) {
            auto display = x11::open_display();
            if (!display) {
                bool readable = false;
                if (!wait(-1, kReconnectMs, readable)) return;
                continue;
            }
            if (!follow(display.get())) return;
        }
    }

    // One connection's life; false once the watch ends. The server's answers are due within
    // their limit while the watch asks (never while it waits for news): one that doesn't
    // come cuts the connection, and the watch connects again.
    bool follow(Display* d) {
        const Window root = DefaultRootWindow(d);
        std::optional<x11::AnswerDeadline> answering(std::in_place, d);
        const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        const Atom supported_atom = XInternAtom(d, "_NET_SUPPORTED", False);
        const std::array<Atom, 3> window_atoms{XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "WM_NAME", False),
                                               XInternAtom(d, "_NET_WM_PID", False)};
        XSelectInput(d, root, PropertyChangeMask);
        Window active = None;
        bool announced = false;
        const auto look = [&] {
            const auto supported = property_longs(d, root, supported_atom, XA_ATOM);
            announced = std::find(supported.begin(), supported.end(), static_cast<long>(active_atom)) !=
                        supported.end();
            const auto named = announced ? property_longs(d, root, active_atom, XA_WINDOW) : std::vector<long>{};
            const Window now = named.empty() ? None : static_cast<Window>(named[0]);
            if (now == active) return;
            if (active != None) XSelectInput(d, active, NoEventMask);
            if (now != None) XSelectInput(d, now, PropertyChangeMask);
            active = now;
        };
        look();
        XFlush(d);
        answering.reset();
        if (x11::connection_lost(d)) return true;
        changed_();
        for (;;) {
            bool readable = false;
            if (!wait(ConnectionNumber(d), announced ? -1 : kFocusPollMs, readable)) return false;
            if (x11::connection_lost(d)) return true;
            bool report = !announced;
            answering.emplace(d);
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != PropertyNotify) continue;
                const auto& property = event.xproperty;
                if (property.window == root) {
                    if (property.atom == active_atom || property.atom == supported_atom) {
                        look();
                        report = true;
                    }
                } else if (property.window == active &&
                           std::find(window_atoms.begin(), window_atoms.end(), property.atom) != window_atoms.end()) {
                    report = true;
                }
            }
            if (!announced) look();
            XFlush(d);
            answering.reset();
            if (x11::connection_lost(d)) return true;
            if (report) changed_();
        }
    }

    int stop_;
    std::function<void()> changed_;
    std::thread thread_;
};

class X11Windows final : public Windows {
public:
    std::unique_ptr<FrontWindowWatch> watch_front(std::function<void()> changed) override {
        // Without an X display named there is no window in front to follow, ever.
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') return std::make_unique<FrontWindowWatch>();
        const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop < 0) return nullptr;
        try {
            return std::make_unique<X11FrontWindowWatch>(stop, std::move(changed));
        } catch (const std::system_error&) {
            ::close(stop);
            return nullptr;
        }
    }

    std::optional<WindowId> foreground() override {
        const auto held = hold();
        if (!held) return std::nullopt;
        // A window manager that keeps the active window says so, None (0) when no window is
        // active: the input focus then rests on a window of its own, never the one in front.
        if (supported("_NET_ACTIVE_WINDOW")) {
            auto active = longs(root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
            if (active.empty() || active[0] == 0) return std::nullopt;
            return static_cast<WindowId>(active[0]);
        }
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d(), &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root()) return std::nullopt;
        return static_cast<WindowId>(focus);
    }

    std::optional<WindowEntry> describe(WindowId window) override {
        const auto held = hold();
        if (!held) return std::nullopt;
        const auto w = static_cast<Window>(window);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d(), w, &attributes)) return std::nullopt;
        auto pids = longs(w, atom("_NET_WM_PID"), XA_CARDINAL);
        return WindowEntry{window, pids.empty() ? 0u : static_cast<std::uint32_t>(pids[0]), title(w)};
    }

    bool is_app_window(WindowId window) override {
        const auto held = hold();
        return held && app_window(static_cast<Window>(window));
    }

    std::vector<WindowEntry> app_windows() override {
        const auto held = hold();
        std::vector<WindowEntry> out;
        if (!held) return out;
        for (long id : longs(root(), atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
            const auto w = static_cast<Window>(id);
            if (!app_window(w, true)) continue;
            auto pids = longs(w, atom("_NET_WM_PID"), XA_CARDINAL);
            out.push_back({static_cast<WindowId>(w), pids.empty() ? 0u : static_cast<std::uint32_t>(pids[0]),
                           title(w)});
        }
        return out;
    }

    std::optional<ScreenRect> frame(WindowId window) override {
        const auto held = hold();
        if (!held) return std::nullopt;
        return frame_of(static_cast<Window>(window));
    }

    tl::expected<void, std::string> place(WindowId window, ScreenRect rect) override {
        const auto held = hold();
        if (!held) return tl::unexpected(unreached());
        const auto w = static_cast<Window>(window);
        const auto before = x11::error_count(d());
        const auto ext = extents(w);
        const int width = std::max(1, rect.width() - static_cast<int>(ext[0] + ext[1]));
        const int height = std::max(1, rect.height() - static_cast<int>(ext[2] + ext[3]));
        if (supported("_NET_MOVERESIZE_WINDOW")) {
            // North-west gravity: the position is the frame's top-left corner, the size the
            // client area's.
            const long flags = 1 | (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11) | (kSourcePager << 12);
            message(w, "_NET_MOVERESIZE_WINDOW", {flags, rect.left, rect.top, width, height});
        } else {
            // No window manager: the window has no frame of its own.
            XMoveResizeWindow(d(), w, rect.left + static_cast<int>(ext[0]),
                              rect.top + static_cast<int>(ext[2]), static_cast<unsigned>(width),
                              static_cast<unsigned>(height));
        }
        XSync(d(), False);
        if (auto broken = broke()) return tl::unexpected(std::move(*broken));
        if (x11::error_count(d()) != before) return tl::unexpected(error_text());
        settle([&] { return frame_of(w) == std::optional<ScreenRect>(rect); });
        if (auto broken = broke()) return tl::unexpected(std::move(*broken));
        return {};
    }

    std::vector<ScreenRect> work_areas() override {
        const auto held = hold();
        if (!held) return {};
        return areas();
    }

    std::optional<ScreenRect> work_area_of(WindowId window) override {
        const auto held = hold();
        if (!held) return std::nullopt;
        const auto f = frame_of(static_cast<Window>(window));
        const auto all = areas();
        if (!f || all.empty()) return std::nullopt;
        const ScreenRect* best = nullptr;
        std::int64_t best_score = -1;
        for (const auto& area : all) {
            if (auto o = overlap(area, *f); o > best_score) {
                best_score = o;
                best = &area;
            }
        }
        if (best_score == 0) {
            // Off every monitor: the one whose centre is nearest to the window's.
            auto distance = [&](const ScreenRect& a) {
                const std::int64_t dx = (a.left + a.right) / 2 - (f->left + f->right) / 2;
                const std::int64_t dy = (a.top + a.bottom) / 2 - (f->top + f->bottom) / 2;
                return dx * dx + dy * dy;
            };
            best = &*std::min_element(all.begin(), all.end(), [&](const auto& a, const auto& b) {
                return distance(a) < distance(b);
            });
        }
        return *best;
    }

    bool is_maximized(WindowId window) override {
        const auto held = hold();
        return held && maximized(static_cast<Window>(window));
    }

    bool is_minimized(WindowId window) override {
        const auto held = hold();
        return held && minimized(static_cast<Window>(window));
    }

    void restore(WindowId window) override {
        const auto held = hold();
        if (!held) return;
        const auto w = static_cast<Window>(window);
        if (minimized(w)) {
            activate_window(w);
            settle([&] { return !minimized(w); });
        }
        if (maximized(w)) {
            change_state(w, 0, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
            settle([&] { return !maximized(w); });
            settle_frame(w);
        }
    }

    void maximize(WindowId window) override {
        const auto held = hold();
        if (!held) return;
        const auto w = static_cast<Window>(window);
        change_state(w, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
        settle([&] { return maximized(w); });
        settle_frame(w);
    }

    void minimize(WindowId window) override {
        const auto held = hold();
        if (!held) return;
        const auto w = static_cast<Window>(window);
        XIconifyWindow(d(), w, DefaultScreen(d()));
        XSync(d(), False);
        settle([&] { return minimized(w); });
    }

    bool is_on_top(WindowId window) override {
        const auto held = hold();
        return held && has_state(static_cast<Window>(window), "_NET_WM_STATE_ABOVE");
    }

    tl::expected<void, std::string> set_on_top(WindowId window, bool on_top) override {
        const auto held = hold();
        if (!held) return tl::unexpected(unreached());
        const auto w = static_cast<Window>(window);
        const auto before = x11::error_count(d());
        change_state(w, on_top ? 1 : 0, "_NET_WM_STATE_ABOVE", nullptr);
        if (auto broken = broke()) return tl::unexpected(std::move(*broken));
        if (x11::error_count(d()) != before) return tl::unexpected(error_text());
        if (!settle([&] { return has_state(w, "_NET_WM_STATE_ABOVE") == on_top; })) {
            return tl::unexpected(std::string("the window manager ignored the request"));
        }
        return {};
    }

    void activate(WindowId window) override {
        const auto held = hold();
        if (!held) return;
        activate_window(static_cast<Window>(window));
    }

    bool display_silent() override { return silent_; }

private:
    // One call's hold on the service: its lock, the connection (opened when there is none
    // or it broke), and the server's answers due under a deadline. False when the X server
    // can't be reached or didn't answer (`silent_` telling which).
    class Hold {
    public:
        explicit Hold(X11Windows& windows) : windows_(windows), lock_(windows.mutex_) {
            auto& display = windows.display_;
            if (display && x11::connection_lost(display.get())) display.reset();
            auto why = x11::NoConnection::unreachable;
            if (!display) display = x11::open_display(&why);
            windows.silent_ = !display && why == x11::NoConnection::silent;
            if (!display) return;
            answering_.emplace(display.get());
            windows.answering_ = &*answering_;
        }
        ~Hold() {
            windows_.answering_ = nullptr;
            // A call the server stopped answering says so; the connection is made anew next time.
            if (windows_.display_ && x11::connection_silent(windows_.display_.get())) windows_.silent_ = true;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return answering_.has_value(); }

    private:
        X11Windows& windows_;
        std::lock_guard<std::mutex> lock_;
        std::optional<x11::AnswerDeadline> answering_;
    };

    Hold hold() { return Hold(*this); }

    // Why a call that needs the display can't be made.
    std::string unreached() const { return std::string(silent_ ? kNoAnswer : kNoDisplay); }
    // Why the connection broke during a call, if it did.
    std::optional<std::string> broke() const {
        if (!x11::connection_lost(d())) return std::nullopt;
        return std::string(x11::connection_silent(d()) ? kNoAnswer : kNoDisplay);
    }

    Display* d() const { return display_.get(); }
    Window root() const { return DefaultRootWindow(display_.get()); }
    Atom atom(const char* name) const { return XInternAtom(d(), name, False); }

    std::vector<long> longs(Window w, Atom property, Atom type) const { return property_longs(d(), w, property, type); }

    std::string title(Window w) const {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d(), w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &actual,
                               &format, &n, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        if (out.empty()) {
            char* name = nullptr;
            if (XFetchName(d(), w, &name) && name) {
                out = name;
                XFree(name);
            }
        }
        return out;
    }

    bool has_state(Window w, const char* name) const {
        const auto states = longs(w, atom("_NET_WM_STATE"), XA_ATOM);
        return std::find(states.begin(), states.end(), static_cast<long>(atom(name))) != states.end();
    }
    bool maximized(Window w) const {
        return has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") && has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    bool minimized(Window w) const {
        if (has_state(w, "_NET_WM_STATE_HIDDEN")) return true;
        const auto state = longs(w, atom("WM_STATE"), atom("WM_STATE"));
        return !state.empty() && state[0] == IconicState;
    }

    // `listed`: the window came from the client list, which needn't be read again.
    bool app_window(Window w, bool listed = false) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d(), w, &attributes)) return false;
        // Windows the window manager doesn't manage (its own helpers, menus, pop-ups) are
        // nobody's program window; with a client list, only the windows on it are.
        if (attributes.override_redirect) return false;
        if (!listed && supported("_NET_CLIENT_LIST")) {
            const auto clients = longs(root(), atom("_NET_CLIENT_LIST"), XA_WINDOW);
            if (std::find(clients.begin(), clients.end(), static_cast<long>(w)) == clients.end()) return false;
        }
        if (attributes.map_state != IsViewable && !minimized(w)) return false;
        Window owner = None;
        if (XGetTransientForHint(d(), w, &owner) && owner != None) return false;
        if (has_state(w, "_NET_WM_STATE_SKIP_TASKBAR")) return false;
        const auto types = longs(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
        for (const char* never : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"}) {
            if (std::find(types.begin(), types.end(), static_cast<long>(atom(never))) != types.end()) return false;
        }
        if (!types.empty() && types[0] != static_cast<long>(atom("_NET_WM_WINDOW_TYPE_NORMAL"))) return false;
        return !title(w).empty();
    }

    bool supported(const char* name) const {
        const auto list = longs(root(), atom("_NET_SUPPORTED"), XA_ATOM);
        return std::find(list.begin(), list.end(), static_cast<long>(atom(name))) != list.end();
    }

    // left, right, top, bottom
    std::array<long, 4> extents(Window w) const {
        const auto e = longs(w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
        if (e.size() != 4) return {0, 0, 0, 0};
        return {e[0], e[1], e[2], e[3]};
    }

    std::optional<ScreenRect> frame_of(Window w) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d(), w, &attributes)) return std::nullopt;
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(d(), w, root(), 0, 0, &x, &y, &child)) return std::nullopt;
        const auto e = extents(w);
        return ScreenRect{x - static_cast<int>(e[0]), y - static_cast<int>(e[2]),
                          x + attributes.width + static_cast<int>(e[1]),
                          y + attributes.height + static_cast<int>(e[3])};
    }

    std::vector<ScreenRect> areas() const {
        std::vector<ScreenRect> monitors;
        int count = 0;
        if (XRRMonitorInfo* info = XRRGetMonitors(d(), root(), True, &count)) {
            for (int i = 0; i < count; ++i) {
                monitors.push_back(
                    {info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
            }
            XRRFreeMonitors(info);
        }
        if (monitors.empty()) {
            Screen* screen = DefaultScreenOfDisplay(d());
            monitors.push_back({0, 0, WidthOfScreen(screen), HeightOfScreen(screen)});
        }
        // The window manager's work area leaves out docked panels; it spans all monitors.
        const auto work = longs(root(), atom("_NET_WORKAREA"), XA_CARDINAL);
        const auto desktop = longs(root(), atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
        const std::size_t at = 4 * static_cast<std::size_t>(desktop.empty() ? 0 : desktop[0]);
        if (work.size() >= at + 4) {
            const ScreenRect area{static_cast<int>(work[at]), static_cast<int>(work[at + 1]),
                                  static_cast<int>(work[at] + work[at + 2]),
                                  static_cast<int>(work[at + 1] + work[at + 3])};
            for (auto& monitor : monitors) {
                if (overlap(monitor, area) > 0) monitor = intersect(monitor, area);
            }
        }
        return monitors;
    }

    void message(Window w, const char* type, std::initializer_list<long> values) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        int i = 0;
        for (long v : values) event.xclient.data.l[i++] = v;
        XSendEvent(d(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d(), False);
    }

    void change_state(Window w, long action, const char* first, const char* second) {
        message(w, "_NET_WM_STATE",
                {action, static_cast<long>(atom(first)), second ? static_cast<long>(atom(second)) : 0L,
                 kSourcePager});
    }

    void activate_window(Window w) {
        if (supported("_NET_ACTIVE_WINDOW")) {
            message(w, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0});
        } else {
            XMapRaised(d(), w);
            XSetInputFocus(d(), w, RevertToParent, CurrentTime);
            XSync(d(), False);
        }
    }

    // Waits until `done` holds, or the window manager had its time; true when it held. The
    // server's answers are due anew on each look.
    bool settle(const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
        while (true) {
            if (answering_) answering_->renew();
            XSync(d(), False);
            if (done()) return true;
            if (x11::connection_lost(d()) || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Waits until the window's frame stays where it is for a moment.
    void settle_frame(Window w) const {
        auto last = frame_of(w);
        for (int i = 0; i < 20 && !x11::connection_lost(d()); ++i) {
            std::this_thread::sleep_for(25ms);
            if (answering_) answering_->renew();
            XSync(d(), False);
            auto now = frame_of(w);
            if (now == last) return;
            last = now;
        }
    }

    std::string error_text() const {
        char text[256] = {};
        XGetErrorText(d(), x11::last_error_code(d()), text, sizeof text);
        return text;
    }

    std::mutex mutex_;
    x11::DisplayPtr display_;
    std::atomic<bool> silent_{false};
    // The present call's deadline, renewed as it waits for the window manager.
    x11::AnswerDeadline* answering_ = nullptr;
};

}  // namespace

std::shared_ptr<Windows> make_x11_windows() {
    return std::make_shared<X11Windows>();
}

}  // namespace corvanel::platform
