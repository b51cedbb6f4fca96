/*
 * Counts changes and wakes waiters, threads through a condition variable and others through
 * one-shot callbacks. Both compare the counter with the generation last seen, so a bump just
 * before the wait is not missed.
 */
#include "base/signal.h"

namespace corvanel::base {

std::shared_ptr<GenerationSignal> GenerationSignal::create() {
    return std::make_shared<GenerationSignal>(Private{});
}

void GenerationSignal::bump() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> woken;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // Emptying the list makes each callback run once; run after unlocking, it may call this
        // signal again.
        woken.swap(waiters_);
    }
    bumped_.notify_all();
    for (auto& [id, wake] : woken) wake();
}

std::uint64_t GenerationSignal::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

Subscription GenerationSignal::subscribe() {
    return Subscription(shared_from_this());
}

std::uint64_t GenerationSignal::add_waiter(std::uint64_t seen, std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        // Checked and added under one lock: with 4 seen and the generation at 5, `wake` runs at
        // once.
        if (generation_ == seen) {
            const std::uint64_t id = next_waiter_++;
            waiters_.emplace_back(id, std::move(wake));
            return id;
        }
    }
    wake();
    return 0;
}

bool GenerationSignal::remove_waiter(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->first == id) {
            waiters_.erase(it);
            return true;
        }
    }
    // Already taken by a bump, whose callback may still be about to run.
    return false;
}

Subscription::Subscription(std::shared_ptr<GenerationSignal> signal)
    : signal_(std::move(signal)), seen_(signal_->generation()) {}

void Subscription::wait() {
    std::unique_lock lock(signal_->mutex_);
    signal_->bumped_.wait(lock, [&] { return signal_->generation_ != seen_; });
    // Bumps from 3 to 6 end one wait, with 6 seen.
    seen_ = signal_->generation_;
}

bool Subscription::take_change() {
    const std::uint64_t now = signal_->generation();
    const bool changed = now != seen_;
    seen_ = now;
    return changed;
}

}  // namespace corvanel::base
