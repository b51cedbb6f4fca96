// The CLIPBOARD selection of X11, with a thread of our own as its owner while we hold it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/poll_timeout.h"
#include "platform/base/thread_name.h"
#include "platform/desktop/clipboard.h"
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

// Asks the owner of the clipboard for it as `target` on `d` and waits for the answer.
std::optional<std::string> convert(Display* d, Window w, const Atoms& atoms, Atom target,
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
    if (XGetWindowProperty(d, w, atoms.property, 0, 16L << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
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

// The thread that holds the clipboard for the program, on a connection that no other thread
// uses, and answers other programs' pastes from the text it holds. It asks the server
// nothing while it serves: taking the clipboard and answering a paste are requests the
// server isn't asked to answer, and a take is known to be done by a property change of the
// owner's window, an event. So a server that stops for a while never has this connection
// cut, and once it goes on the clipboard still holds the text; meanwhile only this thread
// waits, for the server to take what it writes, holding no lock that a caller takes.
class SelectionOwner {
public:
    enum class Took { taken, unanswered, ended };

    // A new owner on a connection of its own (not yet holding the clipboard); none, with
    // `why` set, when the X server can't be reached or didn't answer.
    static std::shared_ptr<SelectionOwner> start(x11::NoConnection& why) {
        auto display = x11::open_display(&why);
        if (!display) return nullptr;
        Display* d = display.get();
        const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) return nullptr;
        std::shared_ptr<SelectionOwner> owner(new SelectionOwner(std::move(display), wake));
        {
            // Setting up asks the server: its answers come within their limit or the
            // connection is cut, before the thread serves anything on it.
            const x11::AnswerDeadline answering(d);
            owner->atoms_.emplace(d);
            owner->marker_ = XInternAtom(d, "CORVANEL_CLIPBOARD_TAKEN", False);
            owner->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(d, owner->window_, PropertyChangeMask);
            XSync(d, False);
        }
        if (x11::connection_lost(d)) {
            why = x11::connection_silent(d) ? x11::NoConnection::silent : x11::NoConnection::unreachable;
            return nullptr;
        }
        try {
            owner->thread_ = named_thread("clipboard", [raw = owner.get()] { raw->serve(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return owner;
    }

    ~SelectionOwner() {
        stopping_ = true;
        wake();
        if (thread_.joinable()) {
            // The thread may be waiting for a stopped server to take what it writes: the
            // server gets the time it gets for an answer, then the connection is cut.
            const x11::AnswerDeadline bounded(display_.get());
            thread_.join();
        }
        display_.reset();
        ::close(wake_);
    }

    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // Takes the clipboard with `text`, waiting at most `kAnswerLimit` to see it done. A take
    // the thread hasn't sent by then is withdrawn; one sent to a server that stopped is
    // done once the server goes on, and the clipboard holds `text` from then on.
    Took take(std::shared_ptr<const std::string> text) {
        std::unique_lock lock(mutex_);
        if (ended_) return Took::ended;
        const std::uint64_t id = ++asked_;
        asking_ = std::move(text);  // in place of one whose caller gave up before it was sent
        wake();
        changed_.wait_for(lock, x11::kAnswerLimit, [&] { return confirmed_ >= id || ended_; });
        if (confirmed_ >= id) return Took::taken;
        if (ended_) return Took::ended;
        if (sent_ < id) asking_.reset();
        return Took::unanswered;
    }

    // Whether `owner`, the clipboard's owner as the X server names it, is this one; if so,
    // the text it holds (none once another program took the clipboard).
    std::optional<std::shared_ptr<const std::string>> held_by(Window owner) const {
        std::lock_guard lock(mutex_);
        if (ended_ || owner != window_) return std::nullopt;
        return held_;
    }

    // The thread has ended: its connection broke (the server went away).
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    SelectionOwner(x11::DisplayPtr display, int wake) : display_(std::move(display)), wake_(wake) {}

    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void serve() {
        Display* d = display_.get();
        while (!stopping_) {
            send_take(d);
            while (!stopping_ && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(d, event);
            }
            if (x11::connection_lost(d)) break;
            std::array<pollfd, 2> fds{{{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            std::uint64_t count = 0;
            while (::read(wake_, &count, sizeof count) > 0) {
            }
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        // The connection is closed by the thread that made this owner go.
        x11::let_go_if_broken(d);
    }

    // Sends the take asked for, if any: the selection set to the owner's window, then an
    // empty append to a property of that window, whose change the server reports once it has
    // done both.
    void send_take(Display* d) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (!asking_) return;
            held_ = std::move(asking_);
            id = sent_ = asked_;
        }
        XSetSelectionOwner(d, atoms_->clipboard, window_, CurrentTime);
        const unsigned char nothing = 0;
        XChangeProperty(d, window_, marker_, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XFlush(d);
        takes_sent_.push_back(id);
    }

    void handle(Display* d, const XEvent& event) {
        if (event.type == PropertyNotify) {
            const auto& changed = event.xproperty;
            if (changed.window != window_ || changed.atom != marker_ || changed.state != PropertyNewValue ||
                takes_sent_.empty())
                return;
            std::lock_guard lock(mutex_);
            confirmed_ = std::max(confirmed_, takes_sent_.front());
            takes_sent_.pop_front();
            changed_.notify_all();
        } else if (event.type == SelectionClear) {
            // Another program took the clipboard: the text goes, unless a take of ours is
            // under way, which the clear may have come before.
            if (!takes_sent_.empty()) return;
            std::lock_guard lock(mutex_);
            held_.reset();
        } else if (event.type == SelectionRequest) {
            std::shared_ptr<const std::string> held;
            {
                std::lock_guard lock(mutex_);
                held = held_;
            }
            answer(d, *atoms_, event.xselectionrequest, held.get());
        }
    }

    static void answer(Display* d, const Atoms& atoms, const XSelectionRequestEvent& request,
                       const std::string* held) {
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
        } else if (held && (request.target == atoms.utf8 || request.target == atoms.text)) {
            XChangeProperty(d, request.requestor, reply.property, atoms.utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(held->data()),
                            static_cast<int>(held->size()));
        } else if (const auto latin1 =
                       held && request.target == XA_STRING ? utf8_to_latin1(*held) : std::nullopt) {
            XChangeProperty(d, request.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1->data()),
                            static_cast<int>(latin1->size()));
        } else {
            reply.property = None;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    x11::DisplayPtr display_;
    int wake_ = -1;
    std::optional<Atoms> atoms_;
    Atom marker_ = None;
    Window window_ = None;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // The thread's own: the takes sent whose property change hasn't come yet, in order.
    std::deque<std::uint64_t> takes_sent_;

    mutable std::mutex mutex_;  // held briefly, never across a request to the server
    std::condition_variable changed_;
    std::shared_ptr<const std::string> held_;
    std::shared_ptr<const std::string> asking_;
    std::uint64_t asked_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t confirmed_ = 0;
    bool ended_ = false;
};

class X11Clipboard final : public Clipboard {
public:
    tl::expected<std::optional<std::string>, std::string> text() override {
        auto why = x11::NoConnection::unreachable;
        auto display = x11::open_display(&why);
        if (!display) return unreached(why == x11::NoConnection::silent);
        Display* d = display.get();
        std::optional<std::string> out;
        {
            x11::AnswerDeadline answering(d);
            const Atoms atoms(d);
            const Window owner = XGetSelectionOwner(d, atoms.clipboard);
            const auto ours = owner != None ? held_by(owner) : std::nullopt;
            if (ours) {
                // The program's own text, without asking its owner's thread.
                if (*ours) out = **ours;
            } else if (owner != None) {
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
        std::lock_guard taking(take_mutex_);
        auto owner = current();
        if (owner && owner->ended()) {
            // The X server went away: the next text is served through a new connection.
            replace(nullptr);
            owner.reset();
        }
        if (!owner) {
            auto why = x11::NoConnection::unreachable;
            owner = SelectionOwner::start(why);
            if (!owner) return unreached(why == x11::NoConnection::silent);
            replace(owner);
        }
        switch (owner->take(std::make_shared<const std::string>(text))) {
            case SelectionOwner::Took::taken:
                return {};
            case SelectionOwner::Took::unanswered:
                return unreached(true);
            case SelectionOwner::Took::ended:
                break;
        }
        return unreached(false);
    }

private:
    std::shared_ptr<SelectionOwner> current() const {
        std::lock_guard lock(owner_mutex_);
        return owner_;
    }

    void replace(std::shared_ptr<SelectionOwner> owner) {
        std::shared_ptr<SelectionOwner> gone;
        {
            std::lock_guard lock(owner_mutex_);
            gone = std::exchange(owner_, std::move(owner));
        }
        // `gone` ends here, outside the lock, or with the last reader still holding it.
    }

    std::optional<std::shared_ptr<const std::string>> held_by(Window owner) const {
        const auto serving = current();
        return serving ? serving->held_by(owner) : std::nullopt;
    }

    std::mutex take_mutex_;           // one take at a time; the owner's thread never takes it
    mutable std::mutex owner_mutex_;  // held only to copy or swap `owner_`
    std::shared_ptr<SelectionOwner> owner_;
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard() {
    return std::make_shared<X11Clipboard>();
}

}  // namespace corvanel::platform
