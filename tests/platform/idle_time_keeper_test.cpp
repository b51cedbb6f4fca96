// The idle time's keeper on a manual clock: its source is asked on the keeper's own thread,
// only when someone asks and the last answer isn't fresh; an answer bounds the idle time by
// its age; input since the answer before, and a fresh answer asked to be told, are told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/base/manual_clock.h"
#include "platform/session/session_state.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

bool within_seconds(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Kept {
    Kept() { keeper.tell_answers([this] { ++told; }); }
    // Asks, and waits until the keeper's thread has answered and sleeps again.
    std::optional<IdleTime> ask() {
        auto now = keeper.idle_time();
        clock->wait_for_sleepers(1);
        return now;
    }
    std::shared_ptr<SettableIdleTime> source = std::make_shared<SettableIdleTime>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    IdleTimeKeeper keeper{source, clock};
    std::atomic<int> told{0};
};

TEST(IdleTimeKeeper, ASourceThatNeverAnswersHoldsUpNoCaller) {
    Kept k;
    k.source->set(1000);
    k.source->hold(true);
    auto asking = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100; ++i) {
            if (k.keeper.idle_time()) return false;
            k.keeper.tell_when_fresh();
        }
        return true;
    });
    ASSERT_EQ(asking.wait_for(10s), std::future_status::ready) << "a caller waited for the source";
    EXPECT_TRUE(asking.get());
    ASSERT_TRUE(within_seconds([&] { return k.source->calls() == 1; }));

    // Once the source answers, its answer is there and told; the questions asked meanwhile
    // make one more call at most.
    k.source->hold(false);
    ASSERT_TRUE(within_seconds([&] { return k.told.load() >= 1; }));
    k.clock->wait_for_sleepers(1);
    EXPECT_LE(k.source->calls(), 2);
    EXPECT_EQ(k.keeper.idle_time(), (IdleTime{1000, true}));
}

TEST(IdleTimeKeeper, AnAnswerBoundsTheIdleTimeByItsAgeAndInputIsTold) {
    Kept k;
    k.source->set(1000);
    EXPECT_FALSE(k.ask());
    EXPECT_EQ(k.keeper.idle_time(), (IdleTime{1000, true}));
    EXPECT_EQ(k.source->calls(), 1);  // a fresh answer has nothing asked again
    EXPECT_EQ(k.told.load(), 0);

    // Five seconds on, the answer only bounds the idle time; the source is asked again, and
    // an answer that shows no input since is not told.
    k.source->set(6000);
    k.clock->advance(5s);
    EXPECT_EQ(k.ask(), (IdleTime{6000, false}));
    EXPECT_EQ(k.keeper.idle_time(), (IdleTime{6000, true}));
    EXPECT_EQ(k.told.load(), 0);

    // Input since the last answer is told.
    k.source->set(200);
    k.clock->advance(2s);
    EXPECT_EQ(k.ask(), (IdleTime{8000, false}));
    EXPECT_EQ(k.told.load(), 1);
    EXPECT_EQ(k.keeper.idle_time(), (IdleTime{200, true}));

    // Asked to tell of a fresh answer: at once while the answer is fresh, else once the next
    // one comes, whatever it shows.
    k.keeper.tell_when_fresh();
    EXPECT_EQ(k.told.load(), 2);
    k.source->set(1200);
    k.clock->advance(1s);
    k.keeper.tell_when_fresh();
    k.clock->wait_for_sleepers(1);
    EXPECT_EQ(k.told.load(), 3);
    EXPECT_EQ(k.keeper.idle_time(), (IdleTime{1200, true}));

    // Nothing is asked while nobody asks; a source that can't tell leaves no answer.
    const int calls = k.source->calls();
    k.clock->advance(60s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(k.source->calls(), calls);
    k.source->set(std::nullopt);
    k.ask();
    EXPECT_FALSE(k.keeper.idle_time());
}

}  // namespace
}  // namespace corvanel::platform
