// A thousand unplug and replug cycles leave no deck task, thread or descriptor behind
// (memory is checked by the sanitizers when the program ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "deck_harness.h"
#include "devices/deck_async.h"
#include "devices/deck_runtime.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t descriptors_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What the descriptors open now lead to, for the message of a failure.
std::string descriptor_targets() {
    std::string targets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code unread;
        targets += " " + entry.path().filename().string() + ":" +
                   std::filesystem::read_symlink(entry.path(), unread).string();
    }
    return targets;
}

// The process's threads: those that live as long as the runtime, and the job threads: the
// drawing pool's and the key loads', kept once started, each connection's device lane with the
// one keeping its time limits, which go with their connection, and the deck listing's, which
// end once idle.
struct Threads {
    std::size_t lasting = 0;
    std::size_t jobs = 0;
    std::string names;
};

Threads threads_now() {
    static const std::set<std::string> job_threads{"deck drawing", "deck device", "deck listing",
                                                   "key loads"};
    Threads threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        ++(job_threads.contains(name) ? threads.jobs : threads.lasting);
        threads.names += " [" + name + "]";
    }
    return threads;
}

// The threads and descriptors that last: the fewest seen over a short while. Some are there
// only for a moment whatever the decks do: the test build's type checks open a pipe and close
// it again, and a job thread has its starter's name until it has named itself.
struct Lasting {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
};

Lasting lasting_now() {
    Lasting fewest{threads_now().lasting, descriptors_now()};
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(2ms);
        fewest.threads = std::min(fewest.threads, threads_now().lasting);
        fewest.descriptors = std::min(fewest.descriptors, descriptors_now());
    }
    return fewest;
}

TEST(DeckSoak, AThousandReplugsLeakNothing) {
    DeckHarness h(
        {profile_of("Main", "ajazz-akp153e-rev2", {page_of("Home", {{0, coloured_key("#FF0000")}})})},
        // With a sleep time, each deck task's second's tick asks for the idle time.
        [](core::MainBlock& main) { main.sleep_minutes = 30; });
    h.hid->keep_written(false);
    h.start();
    const auto deck = h.plug("ajazz-akp153e-rev2", "/dev/hidraw3", "AK1");
    auto connected = [&](std::size_t opens) {
        return h.eventually([&] { return h.hid->open_count(deck.path) >= opens; });
    };
    int ticks_before_replug = 0;
    // Unplugged until the task gives the deck up, then plugged in again: a fresh task.
    auto cycle = [&](std::size_t opens) {
        h.hid->unplug(deck.path);
        const bool given_up = h.eventually([&] {
            if (h.shared->lock()->connected_decks.empty()) return true;
            h.clock->advance(1s);
            return false;
        });
        ticks_before_replug = h.session->asked_;
        h.hid->replug(deck.path);
        return given_up && connected(opens);
    };
    // The deck's one connection is the one its task holds: the jobs of the tasks before have
    // let go of theirs.
    auto one_connection = [&] { return h.hid->live_connections(deck.path) == 1; };
    ASSERT_TRUE(connected(1));
    ASSERT_TRUE(cycle(2));  // everything the runtime keeps for good exists from here on
    // Counted once the fresh task has drawn its page and waits for what comes, as at the end:
    // its first tick has come.
    ASSERT_TRUE(h.eventually([&] { return h.session->asked_ > ticks_before_replug && one_connection(); }));
    const auto lasting = lasting_now();

    for (std::size_t i = 3; i < 1003; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;

    // Back to one deck with one task and one connection; of the job threads, the drawing pool's
    // and the key loads' (kept once started) and the deck's device lane with the thread keeping
    // its limits.
    const std::size_t most_jobs = 2 * devices::detail::DrawingPool::default_threads() + 2;
    ASSERT_TRUE(h.eventually([&] {
        const auto now = threads_now();
        return now.lasting == lasting.threads && now.jobs <= most_jobs && one_connection() &&
               descriptors_now() == lasting.descriptors;
    })) << threads_now().lasting
        << " threads (" << lasting.threads << " before):" << threads_now().names << "; "
        << h.hid->live_connections(deck.path) << " connections; " << descriptors_now() << " descriptors ("
        << lasting.descriptors << " before):" << descriptor_targets();
    EXPECT_EQ(h.shared->lock()->connected_decks.size(), 1u);
    EXPECT_TRUE(h.quit());
}

}  // namespace
}  // namespace corvanel::testing
