// `claude agents --json` runs against fake claude programs, and the status thread end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "../actions/world.h"
#include "counting_clock.h"
#include "live/claude_status.h"
#include "live/faces.h"
#include "live/live_state.h"

namespace corvanel::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members initialise in declaration order, so `world` has to come first: `bin` and `environment`
// read `world.dir`, and `processes` takes `environment`.
struct ClaudeRun : ::testing::Test {
    testing::World world;
    fs::path bin = world.dir / "bin";
    // PATH starts with an empty entry and a relative folder, both ahead of `bin`, so each lookup
    // has to get past them. HOME is what leads to the `.local/bin` folder.
    std::shared_ptr<platform::FakeEnvironment> environment =
        std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
            {"PATH", ":relative/bin:" + bin.string()}, {"HOME", (world.dir / "home").string()}});
    platform::LinuxProcesses processes{environment};
    platform::LinuxCaptureRunner runner;

    void fake_claude(const fs::path& file, const std::string& body) {
        testing::write_file(file, "#!/bin/sh\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
    }
    // Answers only the exact command line, with non-essential traffic turned off.
    std::string answering(const std::string& json) {
        // `$#` makes an extra argument fail as well, since the test compares against exactly two.
        // The JSON sits inside single quotes in the script, so it can't contain one itself.
        return "[ \"$1 $2 $#\" = \"agents --json 2\" ] && [ \"$CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\" = "
               "1 ] || exit 1\n"
               "echo '" +
               json + "'";
    }
};

TEST_F(ClaudeRun, FoundOnThePathOrInTheLocalBinFolder) {
    // No claude at all gives an empty list, which is distinct from the empty optional of a failed
    // run.
    EXPECT_EQ(run_claude_agents(processes, *environment, runner), std::vector<Agent>{});  // none: no sessions
    // A claude in a relative PATH folder is never picked up.
    fake_claude(fs::current_path() / "relative/bin/claude", answering("[]"));
    EXPECT_EQ(run_claude_agents(processes, *environment, runner), std::vector<Agent>{});
    fs::remove_all(fs::current_path() / "relative");

    fake_claude(world.dir / "home/.local/bin/claude", answering(R"([{"sessionId": "l", "status": "idle"}])"));
    EXPECT_EQ(run_claude_agents(processes, *environment, runner), (std::vector<Agent>{{"l", "idle"}}));
    // With both copies present, the one on PATH wins over the one under HOME, so the session
    // changes from "l" to "p".
    fake_claude(bin / "claude", answering(R"([{"sessionId": "p", "status": "busy"}])"));
    EXPECT_EQ(run_claude_agents(processes, *environment, runner), (std::vector<Agent>{{"p", "busy"}}));
    // The script exits with 0, so it's the unreadable output alone that makes the run fail. The
    // copy under HOME isn't tried instead.
    fake_claude(bin / "claude", "echo 'not json'");
    EXPECT_FALSE(run_claude_agents(processes, *environment, runner));
}

TEST_F(ClaudeRun, ARunWhoseChildHoldsTheOutputEndsAfterFiveSeconds) {
    // The background sleep inherits the script's output, which therefore stays open after the
    // shell has printed its list and exited. The run fails even though valid JSON was written.
    fake_claude(bin / "claude", "sleep 30 & echo '[]'");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_claude_agents(processes, *environment, runner));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 100 ms of slack under five seconds. The upper one stays far below the
    // 30 s sleep, so passing shows that the runner didn't wait for the child.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

TEST_F(ClaudeRun, TheStatusThreadPublishesWhatClaudeReports) {
    fake_claude(bin / "claude", answering(R"([{"sessionId": "a", "status": "waiting"}])"));
    install_live_state(*world.shared);
    world.shared->action().live->environment = environment;
    world.shared->action().processes = std::make_shared<platform::LinuxProcesses>(environment);
    world.shared->action().claude_signal = base::new_redraw_signal();
    // Subscribed once the new signal is in place and before the thread starts, so it watches the
    // signal the thread will use.
    base::Subscription bumps(world.shared->action().claude_signal);
    const auto key = testing::action(R"({"type": "claudeStatus"})");

    auto clock = std::make_shared<testing::CountingClock>(world.clock);
    world.shared->action().clock = clock;

    std::jthread thread([this](std::stop_token stop) {
        claude_status_thread(world.shared, std::make_shared<platform::LinuxCaptureRunner>(), stop);
    });
    // No status key yet: the thread waits for one, not for its clock.
    clock->wait_for_sleep(1);
    world.clock->advance(5s);
    EXPECT_EQ(clock->sleeps, 1);
    EXPECT_EQ(clock->waits_for_bell, 1);

    std::optional<std::string> title;
    for (int i = 0; i < 2000 && title != "Needs you"; ++i) {
        // Time moves only once the thread is asleep on the clock, so that each 125 ms step reaches
        // it.
        world.clock->wait_for_sleepers(1);
        // Building the face is also what tells the thread that a key wants the status.
        title = live_key_face(*world.shared, &key, 0, 1).face_title;
        world.clock->advance(125ms);
        std::this_thread::sleep_for(2ms);  // the run itself takes real time
    }
    EXPECT_EQ(title, "Needs you");
    EXPECT_TRUE(bumps.take_change());

    // The key gone, the face is withdrawn a few seconds later and the thread sleeps again.
    for (int i = 0; i < 80 && clock->waits_for_bell < 2; ++i) {
        // Read before the clock moves, so the wait below is for the sleep that follows this step.
        // 80 steps make 10 s, well past the 3 s a face build asks for.
        const int before = clock->sleeps;
        world.clock->advance(125ms);
        clock->wait_for_sleep(before + 1);
    }
    EXPECT_GE(clock->waits_for_bell, 2);
    EXPECT_FALSE(world.shared->action().live->claude_face.lock()->has_value());
    // The jthread joins when the test ends. Stop is requested before time moves, so a thread woken
    // from the fake clock already sees it.
    thread.request_stop();
    world.clock->advance(1s);
}

}  // namespace
}  // namespace corvanel::live
