#pragma once

// The desktop session as the deck sleep rules see it: how long the keyboard and mouse
// have been left alone, whether the session is locked, and when the system resumes from
// sleep.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace corvanel::platform {

class IdleTimeSource {
public:
    virtual ~IdleTimeSource() = default;
    // Milliseconds since the last keyboard or mouse input of the session; none when that
    // can't be told. May wait for the session: it is asked on an IdleTimeKeeper's thread.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
};

// The idle time as the session last told it, as it stands now.
struct IdleTime {
    // The idle time is at most this now: the answer's idle time and its age.
    std::uint64_t ms = 0;
    // The answer is at most a quarter of a second old: the idle time is about `ms`.
    bool fresh = false;

    friend bool operator==(const IdleTime&, const IdleTime&) = default;
};

// Keeps the last answer of an idle time source, which it asks on a thread of its own
// ("idle time", started with the first question): a source that waits, or never answers,
// holds up that thread alone. The thread sleeps on a bell while nobody asks.
class IdleTimeKeeper {
public:
    IdleTimeKeeper(std::shared_ptr<IdleTimeSource> source, std::shared_ptr<Clock> clock);
    // Lets the thread go; one inside a call to its source that never returns stays there.
    ~IdleTimeKeeper();
    IdleTimeKeeper(const IdleTimeKeeper&) = delete;
    IdleTimeKeeper& operator=(const IdleTimeKeeper&) = delete;

    // The last answer, as it stands now: none before the first answer and while the source
    // can't tell. Never waits: an answer that isn't fresh has the source asked again.
    std::optional<IdleTime> idle_time();
    // Has the next fresh answer told, or tells at once when the answer is fresh now.
    void tell_when_fresh();
    // `told` is called, on the keeper's thread (or on the caller's, by tell_when_fresh), when
    // an answer shows input since the answer before, and when a fresh answer was asked for.
    void tell_answers(std::function<void()> told);

private:
    std::shared_ptr<struct IdleKeeperState> state_;
};

class LockStateSource {
public:
    virtual ~LockStateSource() = default;
    // Whether the session is locked, as the session last told it; none when that can't be
    // told. Never waits for the session.
    virtual std::optional<bool> locked() = 0;
    // From now on calls `changed` whenever the answer of locked() may have changed; false
    // when this source can't tell of changes, and the state has to be asked for again and
    // again. Never waits.
    virtual bool watch_changes(std::function<void()> changed) {
        (void)changed;
        return false;
    }
    // From now on calls `resumed` each time the system has resumed from sleep. Never waits.
    virtual void watch_resumes(std::function<void()> resumed) { (void)resumed; }
};

// The X screensaver extension of the X display named by `display` (DISPLAY when none is
// given). Without a display, or when the display goes away or takes longer than two
// seconds to answer, it tells nothing and tries again at most every 30 seconds.
// Connecting waits as long as the server takes: one that takes the connection and never
// answers holds the caller (an IdleTimeKeeper's thread) for good.
std::unique_ptr<IdleTimeSource> make_x11_idle_time_source(std::optional<std::string> display = std::nullopt);

// logind's LockedHint of this program's session, and the system's resumes from sleep
// (logind's PrepareForSleep signal, false), over the system bus (the bus at `bus_address`
// when given). The bus is had on a thread of the source's own ("logind", started with the
// first call), which runs a GLib main loop of its own and never waits: it connects within
// 2 seconds, asks for LockedHint within half a second, and from then on asks again only
// when logind's PropertiesChanged signal tells of a change of a session's lock. The lock
// state is the last answer; while a question is out it is the answer before. Without an
// answer (no bus, no logind, either of them past its time, the bus gone) the state isn't
// known until a call of locked() has the bus tried again: 30 seconds after the first try that
// came to nothing, twice as long after each further one, 10 minutes apart at most
// (`RetryGap`, logind_reach.h); a bus socket file that isn't there fails a try at once.
// Changes of the answer and resumes are told on that thread, which ends once the source is
// gone and the bus calls still out have come back.
std::unique_ptr<LockStateSource> make_logind_lock_state_source(std::optional<std::string> bus_address = std::nullopt);

// Fakes a test sets. A held idle time keeps every call waiting until it is let go, as a
// display that never answers does.
class SettableIdleTime final : public IdleTimeSource {
public:
    void set(std::optional<std::uint64_t> ms) {
        std::lock_guard lock(mutex_);
        ms_ = ms;
    }
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        released_.notify_all();
    }
    std::optional<std::uint64_t> idle_ms() override {
        std::unique_lock lock(mutex_);
        ++calls_;
        released_.wait(lock, [&] { return !held_; });
        return ms_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::uint64_t> ms_;
    bool held_ = false;
    int calls_ = 0;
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
    void watch_resumes(std::function<void()> resumed) override {
        std::lock_guard lock(mutex_);
        resumed_ = std::move(resumed);
    }
    // Tells the watcher that the system resumed from sleep.
    void resume() {
        std::function<void()> resumed;
        {
            std::lock_guard lock(mutex_);
            resumed = resumed_;
        }
        if (resumed) resumed();
    }

private:
    std::mutex mutex_;
    std::optional<bool> locked_;
    std::function<void()> resumed_;
};

}  // namespace corvanel::platform
