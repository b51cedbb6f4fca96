// A thousand unplug and replug cycles leave no deck task, thread or descriptor behind
// (memory is checked by the sanitizers when the program ends).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "deck_harness.h"
#include "devices/deck_async.h"
#include "devices/deck_runtime.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// The process's threads: those that live as long as the runtime, and the job threads: the
// drawing pool's, kept once started, and each connection's device lane with the one keeping its
// time limits, which go with their connection.
struct Threads {
    std::size_t lasting = 0;
    std::size_t jobs = 0;
};

Threads threads_now() {
    Threads threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        ++(name == "deck drawing" || name == "deck device" ? threads.jobs : threads.lasting);
    }
    return threads;
}

TEST(DeckSoak, AThousandReplugsLeakNothing) {
    DeckHarness h(
        {profile_of("Main", "ajazz-akp153e-rev2", {page_of("Home", {{0, coloured_key("#FF0000")}})})});
    h.hid->keep_written(false);
    h.start();
    const auto deck = h.plug("ajazz-akp153e-rev2", "/dev/hidraw3", "AK1");
    auto connected = [&](std::size_t opens) {
        return h.eventually([&] { return h.hid->open_count(deck.path) >= opens; });
    };
    // Unplugged until the task gives the deck up, then plugged in again: a fresh task.
    auto cycle = [&](std::size_t opens) {
        h.hid->unplug(deck.path);
        const bool given_up = h.eventually([&] {
            if (h.shared->lock()->connected_decks.empty()) return true;
            h.clock->advance(1s);
            return false;
        });
        h.hid->replug(deck.path);
        return given_up && connected(opens);
    };
    ASSERT_TRUE(connected(1));
    ASSERT_TRUE(cycle(2));  // everything the runtime keeps for good exists from here on
    std::this_thread::sleep_for(50ms);
    const auto lasting = threads_now().lasting;
    const auto descriptors = entries("/proc/self/fd");

    for (std::size_t i = 3; i < 1003; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;

    // Back to one deck with one task and one descriptor of its own; of the job threads, the
    // drawing pool's and the deck's device lane with the thread keeping its limits.
    const std::size_t most_jobs = devices::detail::DrawingPool::default_threads() + 2;
    ASSERT_TRUE(h.eventually([&] {
        const auto now = threads_now();
        return now.lasting == lasting && now.jobs <= most_jobs && entries("/proc/self/fd") == descriptors;
    })) << threads_now().lasting
        << " threads (" << lasting << " before), " << threads_now().jobs << " job threads, "
        << entries("/proc/self/fd") << " descriptors (" << descriptors << " before)";
    EXPECT_EQ(h.shared->lock()->connected_decks.size(), 1u);
    EXPECT_TRUE(h.quit());
}

}  // namespace
}  // namespace corvanel::testing
