#pragma once

// A manual clock that counts the waits begun on it, so that a test knows where a thread
// stands: asleep for good (waiting for a bell alone) or ticking on the clock.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/base/manual_clock.h"

namespace corvanel::testing {

class CountingClock final : public platform::Clock {
public:
    explicit CountingClock(std::shared_ptr<platform::ManualClock> inner) : inner_(std::move(inner)) {}
    MonotonicPoint monotonic_now() override { return inner_->monotonic_now(); }
    WallPoint wall_now() override { return inner_->wall_now(); }
    platform::LocalTime to_local(WallPoint wall) override { return inner_->to_local(wall); }
    void sleep_until(MonotonicPoint deadline) override {
        ++sleeps;
        inner_->sleep_until(deadline);
    }
    bool wait_until(MonotonicPoint deadline, platform::Bell& bell) override {
        // The kind of wait is counted before the wait itself, so a test that saw the wait
        // begin also sees its kind.
        if (deadline == forever) ++waits_for_bell;
        ++sleeps;
        return inner_->wait_until(deadline, bell);
    }
    void wait_for_alarm(platform::Alarm& alarm) override {
        ++sleeps;
        inner_->wait_for_alarm(alarm);
    }
    // Waits (in real time) until `n` sleeps or waits have begun.
    void wait_for_sleep(int n) const {
        while (sleeps < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int> sleeps{0};
    std::atomic<int> waits_for_bell{0};

private:
    std::shared_ptr<platform::ManualClock> inner_;
};

}  // namespace corvanel::testing
