// The session backends against real peers: an Xvfb display for the idle time, and a
// private D-Bus daemon with a stand-in for logind for the lock state and resumes.
#include "platform/session/session_state.h"
#include "platform/process/spawn_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbus.h"
#include "logind_stand_in.h"
#include "platform/session/logind_reach.h"
#include "temp_dir.h"

extern char** environ;

namespace corvanel::platform {
namespace {

// A child program, ended when the object goes. `output_fd` of the child (if not -1) is
// connected to a pipe whose first line `first_line` gives.
class Child {
public:
    Child(std::vector<std::string> args, int output_fd) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], output_fd);
        std::vector<char*> argv = argv_pointers(args);
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        read_fd_ = pipe_fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    pid_t pid() const { return pid_; }
    // Reads up to the first line break; empty when the child closed the pipe first.
    std::string first_line() {
        std::string line;
        char c;
        while (::read(read_fd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

TEST(SessionState, IdleTimeComesFromTheXDisplayAndIsUnknownWithoutOne) {
    // -displayfd makes Xvfb pick a free display and write its number once it is ready.
    Child xvfb({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, 3);
    const auto number = xvfb.first_line();
    ASSERT_FALSE(number.empty()) << "Xvfb didn't start";
    auto idle = make_x11_idle_time_source(":" + number);
    auto first = idle->idle_ms();
    ASSERT_TRUE(first);
    EXPECT_LT(*first, 600'000u);

    EXPECT_FALSE(make_x11_idle_time_source(":4093")->idle_ms());
}

TEST(SessionState, AWedgedXServerHoldsUpNoCallerOfTheIdleTime) {
    Child xvfb({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, 3);
    const auto number = xvfb.first_line();
    ASSERT_FALSE(number.empty()) << "Xvfb didn't start";
    auto idle = make_x11_idle_time_source(":" + number);
    ASSERT_TRUE(idle->idle_ms());

    // A stopped server never answers: the call comes back without an answer (before this,
    // it waited for good), and later calls don't wait on the wedged connection again.
    ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
    EXPECT_FALSE(idle->idle_ms());
    EXPECT_FALSE(idle->idle_ms());

    // Connecting to it (as happens again 30 s after a display was let go) waits for it, on
    // the keeper's thread alone: the idle time is asked for without waiting. The call runs
    // on a thread of its own so that a wait shows as a failure.
    IdleTimeKeeper keeper(make_x11_idle_time_source(":" + number), std::make_shared<SystemClock>());
    auto asked = std::async(std::launch::async, [&] { return keeper.idle_time(); });
    const bool came_back = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(xvfb.pid(), SIGCONT);
    ASSERT_TRUE(came_back) << "asking waited on the stopped server";
    EXPECT_FALSE(asked.get());
}

// The lock state's source against logind's stand-in on a private bus.
struct LogindOnABus {
    static std::unique_ptr<testing::PrivateBus> started() {
        std::string error;
        auto bus = testing::PrivateBus::start(error);
        EXPECT_TRUE(bus) << error;
        return bus;
    }
    std::unique_ptr<testing::PrivateBus> bus = started();
    testing::LogindStandIn logind{bus->address()};
};

// Waits (in real time, at most ten seconds) for `done`; whether it held.
bool within_seconds(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The answer comes without anyone waiting for it, on the source's own thread, and is told;
// then each change of the lock that logind signals is asked for once and told.
TEST(SessionState, LockStateFollowsLogindsLockedHint) {
    LogindOnABus on;
    on.logind.set_locked(true);
    std::atomic<int> told{0};
    auto source = make_logind_lock_state_source(on.bus->address());
    ASSERT_TRUE(source->watch_changes([&] { ++told; }));
    ASSERT_TRUE(within_seconds([&] { return told.load() == 1; }));
    EXPECT_EQ(source->locked(), true);

    for (const bool locked : {false, true, false}) {
        const int before = told.load();
        on.logind.set_locked(locked);
        ASSERT_TRUE(within_seconds([&] { return told.load() == before + 1; }));
        EXPECT_EQ(source->locked(), locked);
    }
    EXPECT_EQ(on.logind.questions(), 4);  // asked once, then once a change
}

// A bus that takes the connection and never answers (its daemon stopped) holds up no caller:
// asking, and watching, come back at once without an answer, again and again.
TEST(SessionState, ABusThatNeverAnswersHoldsUpNoCallerOfTheLockState) {
    std::string error;
    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    ASSERT_EQ(::kill(bus->pid(), SIGSTOP), 0);
    auto source = make_logind_lock_state_source(bus->address());
    // On a thread of its own, so that a wait shows as a failure.
    auto asked = std::async(std::launch::async, [&] {
        source->watch_resumes([] {});
        (void)source->watch_changes([] {});
        for (int i = 0; i < 100; ++i)
            if (source->locked()) return false;
        return true;
    });
    const bool came_back = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::kill(bus->pid(), SIGCONT);
    ASSERT_TRUE(came_back) << "asking waited on the stopped bus";
    EXPECT_TRUE(asked.get());
}

// A logind that doesn't answer a question: meanwhile the lock state is the answer before;
// once the question's half second has passed it isn't known, which is told. A question that
// comes back has it known again.
TEST(SessionState, ALogindThatDoesntAnswerLeavesTheLastAnswerUntilItsTimeIsUp) {
    LogindOnABus on;
    std::atomic<int> told{0};
    auto source = make_logind_lock_state_source(on.bus->address());
    ASSERT_TRUE(source->watch_changes([&] { ++told; }));
    ASSERT_TRUE(within_seconds([&] { return told.load() == 1; }));
    ASSERT_EQ(source->locked(), false);

    on.logind.hold(true);
    on.logind.set_locked(true);
    ASSERT_TRUE(within_seconds([&] { return on.logind.unanswered() == 1; }));
    EXPECT_EQ(source->locked(), false);
    ASSERT_TRUE(within_seconds([&] { return told.load() == 2; }));
    EXPECT_EQ(source->locked(), std::nullopt);

    on.logind.hold(false);
    on.logind.set_locked(true);
    ASSERT_TRUE(within_seconds([&] { return told.load() == 3; }));
    EXPECT_EQ(source->locked(), true);
}

// Resumes from sleep are told from logind's PrepareForSleep signal (false), on the source's
// own thread; the bus is reached without anyone waiting.
TEST(SessionState, LogindTellsOfEachResumeFromSleep) {
    LogindOnABus on;
    std::atomic<int> resumed{0};
    auto source = make_logind_lock_state_source(on.bus->address());
    source->watch_resumes([&] { ++resumed; });
    // Said until the source has its bus and hears it; then a while for any still on its way.
    ASSERT_TRUE(within_seconds([&] {
        on.logind.prepare_for_sleep(false);
        return resumed.load() > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = resumed.load();
    on.logind.prepare_for_sleep(true);  // going to sleep is no resume
    on.logind.prepare_for_sleep(false);
    ASSERT_TRUE(within_seconds([&] { return resumed.load() > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(resumed.load(), before + 1);

    // A source let go tells of nothing more.
    source.reset();
    on.logind.prepare_for_sleep(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(resumed.load(), before + 1);
}

// Without an answer, logind is tried again 30 s after the first failed try, twice as long after
// each further one and 10 minutes apart at most; an answer starts over. A system without logind
// so costs the program a few tries an hour.
TEST(SessionState, LogindIsTriedAgainLessOftenWhileItNeverAnswers) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    RetryGap retry;
    EXPECT_EQ(retry.gap(), seconds(30));
    const RetryGap::Duration after_each[] = {seconds(30), minutes(1), minutes(2), minutes(4),
                                             minutes(8),  minutes(10), minutes(10)};
    for (const auto gap : after_each) {
        retry.failed();
        EXPECT_EQ(retry.gap(), gap);
    }
    retry.answered();
    EXPECT_EQ(retry.gap(), seconds(30));
    retry.failed();
    EXPECT_EQ(retry.gap(), seconds(30));
}

// A system bus whose socket file isn't there fails a try without a connection being made;
// every other address is left to the connection.
TEST(SessionState, ABusSocketThatIsntThereIsKnownWithoutConnecting) {
    corvanel::testing::TempDir dir;
    const auto there = dir / "there";
    { std::ofstream(there) << ""; }
    const std::string missing = (dir / "none").string();
    const std::pair<std::string, bool> cases[] = {
        {"unix:path=" + missing, true},
        {"unix:path=" + missing + ",guid=0123", true},
        {"unix:path=" + there.string(), false},
        {"unix:abstract=/tmp/dbus-x", false},
        {"unix:path=" + missing + ";tcp:host=localhost,port=1", false},
        {"tcp:host=localhost,port=1", false},
        {"unix:path=", false},
    };
    for (const auto& [address, is_missing] : cases) EXPECT_EQ(bus_socket_missing(address), is_missing) << address;
}

}  // namespace
}  // namespace corvanel::platform
