#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvanel::base {

class Subscription;

// A generation signal: a counter that producers bump to say "something changed" and
// that any number of subscribers wait on. A subscriber wakes once however many bumps
// happened since it last looked; the value itself means nothing beyond its change.
// Plain threads wait with `Subscription::wait`; asynchronous tasks with `async_wait`
// from "base/signal_asio.h".
class GenerationSignal : public std::enable_shared_from_this<GenerationSignal> {
    struct Private {};

public:
    explicit GenerationSignal(Private) {}
    GenerationSignal(const GenerationSignal&) = delete;
    GenerationSignal& operator=(const GenerationSignal&) = delete;

    // A new signal at generation 0 with no waiter.
    static std::shared_ptr<GenerationSignal> create();

    // Raises the generation by one (wrapping to 0 after 2^64 - 1) and wakes every waiter.
    // The signal's lock is held only for the increment.
    void bump();

    std::uint64_t generation() const;

    // A subscriber that has seen the current generation.
    Subscription subscribe();

    // For waiters that are not threads. Calls `wake` once, outside the signal's lock, at
    // the first bump after generation `seen`, or at once when the generation already
    // differs from it. Gives an id for `remove_waiter` (0 when `wake` already ran).
    std::uint64_t add_waiter(std::uint64_t seen, std::function<void()> wake);
    // Withdraws a waiter; true when it was withdrawn before being woken.
    bool remove_waiter(std::uint64_t id);

private:
    friend class Subscription;

    mutable std::mutex mutex_;
    std::condition_variable bumped_;
    std::uint64_t generation_ = 0;
    std::uint64_t next_waiter_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// Makes a new generation signal (the kind of the redraw signal and its four siblings).
inline std::shared_ptr<GenerationSignal> new_redraw_signal() {
    return GenerationSignal::create();
}

// One subscriber of a generation signal, remembering the generation it saw last.
class Subscription {
public:
    explicit Subscription(std::shared_ptr<GenerationSignal> signal);

    // Blocks until the generation differs from the one last seen, then takes it as seen.
    void wait();
    // True when the generation changed since last seen; takes the current one as seen.
    bool take_change();

    std::uint64_t seen() const { return seen_; }
    void set_seen(std::uint64_t generation) { seen_ = generation; }
    GenerationSignal& signal() const { return *signal_; }
    const std::shared_ptr<GenerationSignal>& signal_ptr() const { return signal_; }

private:
    std::shared_ptr<GenerationSignal> signal_;
    std::uint64_t seen_;
};

}  // namespace corvanel::base
