#pragma once

// The desktop session as the deck sleep rules see it: how long the keyboard and mouse
// have been left alone, and whether the session is locked.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvanel::platform {

class IdleTimeSource {
public:
    virtual ~IdleTimeSource() = default;
    // Milliseconds since the last keyboard or mouse input of the session; none when that
    // can't be told.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
};

class LockStateSource {
public:
    virtual ~LockStateSource() = default;
    // Whether the session is locked; none when that can't be told.
    virtual std::optional<bool> locked() = 0;
    // From now on calls `changed` whenever the lock state may have changed; false when this
    // source can't tell of changes, and the state has to be asked for again and again.
    virtual bool watch_changes(std::function<void()> changed) {
        (void)changed;
        return false;
    }
};

// The X screensaver extension of the X display named by `display` (DISPLAY when none is
// given). Without a display, or when the display goes away or takes longer than a quarter
// of a second to answer, it tells nothing and tries again at most every 30 seconds.
std::unique_ptr<IdleTimeSource> make_x11_idle_time_source(std::optional<std::string> display = std::nullopt);

// logind's LockedHint of this program's session, over the system bus (the bus at
// `bus_address` when given). Without logind it tells nothing and tries again at most every
// 30 seconds; an answer is kept for a second, so several decks asking cost one call.
// It tells of changes once it has reached logind (logind's PropertiesChanged signal of a
// session), on the GLib main context that is the thread default of the thread that asked
// first, or the global default context when that thread has none (the program's loop).
std::unique_ptr<LockStateSource> make_logind_lock_state_source(std::optional<std::string> bus_address = std::nullopt);

// Fakes a test sets.
class SettableIdleTime final : public IdleTimeSource {
public:
    void set(std::optional<std::uint64_t> ms) {
        std::lock_guard lock(mutex_);
        ms_ = ms;
    }
    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock(mutex_);
        return ms_;
    }

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> ms_;
};

class SettableLockState final : public LockStateSource {
public:
    void set(std::optional<bool> locked) {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }
    std::optional<bool> locked() override {
        std::lock_guard lock(mutex_);
        return locked_;
    }

private:
    std::mutex mutex_;
    std::optional<bool> locked_;
};

}  // namespace corvanel::platform
