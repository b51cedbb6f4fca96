// The CLIPBOARD selection of X11, with a thread of our own as its owner while we hold it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/thread_name.h"
#include "platform/desktop/clipboard.h"
#include "platform/base/poll_timeout.h"
#include "platform/x11/x11_display.h"

namespace corvanel::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kReplyWait = 1000ms;
constexpr std::string_view kNoDisplay = "The clipboard can't be reached without an X11 display";
constexpr std::string_view kNoAnswer = "The clipboard can't be reached; the X display didn't answer";

// Why the clipboard couldn't be reached: no X server, or one that didn't answer in time.
tl::unexpected<std::string> unreached(bool silent) { return tl::unexpected(std::string(silent ? kNoAnswer : kNoDisplay)); }

struct Atoms {
    Atom clipboard, utf8, targets, text, property, incr;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          text(XInternAtom(d, "TEXT", False)),
          property(XInternAtom(d, "CORVANEL_CLIP", False)),
          incr(XInternAtom(d, "INCR", False)) {}
};

// The STRING type holds ISO Latin-1 text; ours is UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out += byte;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// None when the text holds a character beyond Latin-1.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += text[i];
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

class X11Clipboard final : public Clipboard {
public:
    ~X11Clipboard() override {
        stop_ = true;
        if (owner_thread_.joinable()) owner_thread_.join();
    }

    tl::expected<std::optional<std::string>, std::string> text() override {
        {
            std::lock_guard lock(mutex_);
            if (owner_ && !x11::connection_lost(owner_.get())) {
                const x11::AnswerDeadline answering(owner_.get());
                if (XGetSelectionOwner(owner_.get(), Atoms(owner_.get()).clipboard) == window_) return held_;
            }
        }
        bool silent = false;
        auto display = x11::open_display(&silent);
        if (!display) return unreached(silent);
        Display* d = display.get();
        std::optional<std::string> out;
        {
            x11::AnswerDeadline answering(d);
            const Atoms atoms(d);
            if (XGetSelectionOwner(d, atoms.clipboard) != None) {
                const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
                for (Atom target : {atoms.utf8, XA_STRING}) {
                    if (auto got = convert(d, w, atoms, target, answering)) {
                        out = std::move(got);
                        break;
                    }
                }
                XDestroyWindow(d, w);
                XSync(d, False);
            }
        }
        if (x11::connection_lost(d)) return unreached(x11::connection_silent(d));
        return out;
    }

    tl::expected<void, std::string> set_text(const std::string& text) override {
        std::lock_guard restart(restart_mutex_);
        drop_lost_connection();
        std::lock_guard lock(mutex_);
        if (!owner_) {
            bool silent = false;
            owner_ = x11::open_display(&silent);
            if (!owner_) return unreached(silent);
            window_ = XCreateSimpleWindow(owner_.get(), DefaultRootWindow(owner_.get()), 0, 0, 1, 1, 0, 0, 0);
            XFlush(owner_.get());
            owner_thread_ = named_thread("clipboard", [this] { serve(); });
        }
        held_ = text;
        Display* d = owner_.get();
        bool owned = false;
        {
            const x11::AnswerDeadline answering(d);
            const Atoms atoms(d);
            XSetSelectionOwner(d, atoms.clipboard, window_, CurrentTime);
            owned = XGetSelectionOwner(d, atoms.clipboard) == window_;
            XFlush(d);
        }
        if (x11::connection_lost(d)) return unreached(x11::connection_silent(d));
        if (!owned) return tl::unexpected(std::string("Another app is holding the clipboard"));
        return {};
    }

private:
    // After the X server went away, the owner's thread has ended: close its connection so
    // the next text is served through a new one.
    void drop_lost_connection() {
        {
            std::lock_guard lock(mutex_);
            if (!owner_ || !x11::connection_lost(owner_.get())) return;
        }
        stop_ = true;
        if (owner_thread_.joinable()) owner_thread_.join();
        stop_ = false;
        std::lock_guard lock(mutex_);
        owner_.reset();
        window_ = None;
        held_.reset();
    }

    // Asks the owner for the selection as `target` and waits for the answer.
    static std::optional<std::string> convert(Display* d, Window w, const Atoms& atoms, Atom target,
                                              x11::AnswerDeadline& answering) {
        answering.renew();
        XConvertSelection(d, atoms.clipboard, target, atoms.property, w, CurrentTime);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
        XEvent event;
        while (true) {
            if (XCheckTypedWindowEvent(d, w, SelectionNotify, &event)) break;
            const int wait = poll_timeout_ms(deadline, 50ms);
            if (wait == 0) return std::nullopt;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, wait);
        }
        // The owner's time to answer is its own; the server's starts anew after it.
        answering.renew();
        if (event.xselection.property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, atoms.property, 0, 16L << 20, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success) {
            return std::nullopt;
        }
        std::optional<std::string> out;
        if (data && format == 8 && type != atoms.incr) {
            const std::string_view bytes(reinterpret_cast<char*>(data), count);
            out = type == XA_STRING ? latin1_to_utf8(bytes) : std::string(bytes);
        }
        if (data) XFree(data);
        return out;
    }

    // The owner's loop: answers every request for the text until the program ends.
    void serve() {
        Display* d = owner_.get();
        const Atoms atoms(d);
        while (!stop_ && !x11::connection_lost(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 100);
            std::lock_guard lock(mutex_);
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionClear) {
                    held_.reset();
                } else if (event.type == SelectionRequest) {
                    answer(d, atoms, event.xselectionrequest);
                }
            }
        }
        // The next text is served through a new connection, which another thread makes.
        x11::let_go_if_broken(d);
    }

    void answer(Display* d, const Atoms& atoms, const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property != None ? request.property : request.target;
        if (request.target == atoms.targets) {
            const Atom offered[] = {atoms.targets, atoms.utf8, XA_STRING, atoms.text};
            XChangeProperty(d, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 4);
        } else if (held_ && (request.target == atoms.utf8 || request.target == atoms.text)) {
            XChangeProperty(d, request.requestor, reply.property, atoms.utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(held_->data()),
                            static_cast<int>(held_->size()));
        } else if (const auto latin1 = held_ && request.target == XA_STRING ? utf8_to_latin1(*held_)
                                                                           : std::nullopt) {
            XChangeProperty(d, request.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1->data()),
                            static_cast<int>(latin1->size()));
        } else {
            reply.property = None;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    std::mutex restart_mutex_;  // taken before mutex_
    std::mutex mutex_;
    x11::DisplayPtr owner_;
    Window window_ = None;
    std::optional<std::string> held_;
    std::atomic<bool> stop_{false};
    std::thread owner_thread_;
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard() {
    return std::make_shared<X11Clipboard>();
}

}  // namespace corvanel::platform
