// Synthetic input through the XTest extension.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "platform/desktop/input.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keys.h"

namespace corvanel::platform {

namespace {

using namespace std::chrono_literals;

// How long a key client gets to take in a changed key map before a spare key code is
// mapped to another character.
constexpr auto kRemapPause = 40ms;

class X11Input final : public InputInjector {
public:
    std::size_t send(const std::vector<Input>& inputs) override {
        std::lock_guard lock(mutex_);
        std::optional<x11::AnswerDeadline> answering;
        if (!connect(answering)) return 0;
        read_key_map();
        std::size_t sent = 0;
        std::vector<KeyCode> held;  // pressed by this send and not released yet
        for (const auto& input : inputs) {
            // The X server went away under this send, or stopped answering: Xlib took the
            // requests without a word (and may crash on the next one), and nobody can tell
            // how many of them it got, so none counts as sent.
            if (lost()) return 0;
            answering->renew();
            const bool ok = std::holds_alternative<KeyInput>(input)
                                ? send_key(std::get<KeyInput>(input), held)
                                : send_mouse(std::get<MouseInput>(input));
            if (!ok) {
                // A chord cut short must not leave its modifiers down for the user's typing.
                for (auto it = held.rbegin(); it != held.rend(); ++it) press(*it, false);
                break;
            }
            ++sent;
        }
        XSync(display_.get(), False);
        if (lost()) return 0;
        return sent;
    }

    DesktopArea virtual_desktop() override {
        std::lock_guard lock(mutex_);
        std::optional<x11::AnswerDeadline> answering;
        if (!connect(answering)) return {};
        Screen* screen = DefaultScreenOfDisplay(display_.get());
        return {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
    }

    bool display_silent() override { return silent_; }
    bool display_refused() override { return refused_; }

private:
    // The connection, opened and set up when there is none or it broke, with the server's
    // answers due under `answering` from here on; false when the X server can't be reached,
    // refused the connection or didn't answer (`refused_` and `silent_` telling which).
    bool connect(std::optional<x11::AnswerDeadline>& answering) {
        if (display_ && x11::connection_lost(display_.get())) drop();
        refused_ = false;
        if (display_) {
            silent_ = false;
            answering.emplace(display_.get());
            return true;
        }
        auto why = x11::NoConnection::unreachable;
        display_ = x11::open_display(&why);
        silent_ = !display_ && why == x11::NoConnection::silent;
        refused_ = !display_ && why == x11::NoConnection::refused;
        if (!display_) return false;
        answering.emplace(display_.get());
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor)) {
            silent_ = x11::connection_silent(display_.get());
            answering.reset();
            drop();
            return false;
        }
        XDisplayKeycodes(display_.get(), &min_code_, &max_code_);
        // The key codes that the layout leaves empty are ours to map characters to.
        read_key_map();
        for (int code = min_code_; code <= max_code_; ++code) {
            bool empty = true;
            for (int level = 0; level < per_code_; ++level) {
                if (keysym_at(code, level) != NoSymbol) empty = false;
            }
            if (empty) spares_.push_back(static_cast<KeyCode>(code));
        }
        return true;
    }

    // Whether the connection broke; `silent_` then tells whether it was cut for not answering.
    bool lost() {
        if (!x11::connection_lost(display_.get())) return false;
        silent_ = x11::connection_silent(display_.get());
        return true;
    }

    void drop() {
        display_.reset();
        spares_.clear();
        remapped_.clear();
        next_spare_ = 0;
    }

    void read_key_map() {
        map_.clear();
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_code_),
                                           max_code_ - min_code_ + 1, &per);
        if (!syms) return;
        per_code_ = per;
        map_.assign(syms, syms + static_cast<std::size_t>(per) * (max_code_ - min_code_ + 1));
        XFree(syms);
    }

    KeySym keysym_at(int code, int level) const {
        const std::size_t at = static_cast<std::size_t>(code - min_code_) * per_code_ + level;
        return at < map_.size() ? map_[at] : NoSymbol;
    }

    // A key code that gives `keysym` at its first level without any modifier.
    std::optional<KeyCode> plain_code_for(KeySym keysym) const {
        for (int code = min_code_; code <= max_code_; ++code) {
            if (keysym_at(code, 0) == keysym) return static_cast<KeyCode>(code);
        }
        return std::nullopt;
    }

    // A key code for `keysym`: one of the layout's, else a spare one mapped to it on
    // every level, so it types the same whatever modifiers are held.
    std::optional<KeyCode> code_for(KeySym keysym, bool plain_only) {
        if (auto it = remapped_.find(keysym); it != remapped_.end()) return it->second;
        if (plain_only) {
            if (auto code = plain_code_for(keysym)) return code;
        } else if (KeyCode code = XKeysymToKeycode(display_.get(), keysym); code != 0) {
            return code;
        }
        if (spares_.empty()) return std::nullopt;
        if (next_spare_ == spares_.size()) {
            // Every spare code was mapped during this run: let clients catch up before one
            // of them is mapped again.
            XSync(display_.get(), False);
            std::this_thread::sleep_for(kRemapPause);
            next_spare_ = 0;
        }
        const KeyCode code = spares_[next_spare_++];
        for (auto it = remapped_.begin(); it != remapped_.end();) {
            it = it->second == code ? remapped_.erase(it) : std::next(it);
        }
        std::vector<KeySym> syms(static_cast<std::size_t>(per_code_ > 0 ? per_code_ : 1), keysym);
        XChangeKeyboardMapping(display_.get(), code, static_cast<int>(syms.size()), syms.data(), 1);
        XSync(display_.get(), False);
        remapped_[keysym] = code;
        return code;
    }

    bool press(KeyCode code, bool down) {
        return XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime) != 0;
    }

    bool send_key(const KeyInput& key, std::vector<KeyCode>& held) {
        const bool up = (key.flags & kKeyUp) != 0;
        if (key.flags & kKeyUnicode) {
            // A typed character: pressed and released at its press; the release input
            // only completes it.
            if (up) return true;
            const char16_t unit = key.scan;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                high_surrogate_ = unit;
                return true;
            }
            char32_t c = unit;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (!high_surrogate_) return true;
                c = 0x10000 + ((static_cast<char32_t>(*high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
            }
            high_surrogate_.reset();
            auto code = code_for(x11::keysym_for_char(c), true);
            if (!code) return false;
            return press(*code, true) && press(*code, false);
        }
        const auto keysym = x11::keysym_for_vk(key.vk);
        if (!keysym) return false;
        auto code = code_for(*keysym, false);
        if (!code || !press(*code, !up)) return false;
        if (up) {
            std::erase(held, *code);
        } else {
            held.push_back(*code);
        }
        return true;
    }

    bool send_mouse(const MouseInput& mouse) {
        Display* d = display_.get();
        if (mouse.flags & kMouseMove) {
            if (mouse.flags & kMouseAbsolute) {
                Screen* screen = DefaultScreenOfDisplay(d);
                const std::int64_t w = std::max(WidthOfScreen(screen) - 1, 1);
                const std::int64_t h = std::max(HeightOfScreen(screen) - 1, 1);
                const int x = static_cast<int>((mouse.dx * w + 32767) / 65535);
                const int y = static_cast<int>((mouse.dy * h + 32767) / 65535);
                if (!XTestFakeMotionEvent(d, -1, x, y, CurrentTime)) return false;
            } else if (!XTestFakeRelativeMotionEvent(d, mouse.dx, mouse.dy, CurrentTime)) {
                return false;
            }
        }
        const std::pair<std::uint32_t, unsigned> buttons[] = {{kMouseLeftDown, 1},   {kMouseLeftUp, 1},
                                                              {kMouseRightDown, 3},  {kMouseRightUp, 3},
                                                              {kMouseMiddleDown, 2}, {kMouseMiddleUp, 2}};
        for (const auto& [flag, button] : buttons) {
            if (!(mouse.flags & flag)) continue;
            const bool down = flag == kMouseLeftDown || flag == kMouseRightDown || flag == kMouseMiddleDown;
            if (!XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime)) return false;
        }
        if (mouse.flags & kMouseWheel) {
            // Buttons 4 and 5 turn the wheel away from and toward the user, one notch each.
            const int notches = mouse.data / kWheelDelta;
            const unsigned button = notches > 0 ? 4 : 5;
            for (int i = 0; i < (notches > 0 ? notches : -notches); ++i) {
                if (!XTestFakeButtonEvent(d, button, True, CurrentTime) ||
                    !XTestFakeButtonEvent(d, button, False, CurrentTime)) {
                    return false;
                }
            }
        }
        return true;
    }

    std::mutex mutex_;
    x11::DisplayPtr display_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> refused_{false};
    int min_code_ = 8;
    int max_code_ = 255;
    int per_code_ = 0;
    std::vector<KeySym> map_;
    std::vector<KeyCode> spares_;
    std::size_t next_spare_ = 0;
    std::map<KeySym, KeyCode> remapped_;
    std::optional<char16_t> high_surrogate_;
};

}  // namespace

std::shared_ptr<InputInjector> make_x11_input() {
    return std::make_shared<X11Input>();
}

}  // namespace corvanel::platform
