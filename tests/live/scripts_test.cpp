// Script scheduling against a fake runner: shared entries, periods and outcomes.
#include "live/scripts.h"

#include <gtest/gtest.h>

#include <thread>

#include "../actions/world.h"
#include "live/faces.h"
#include "live/live_state.h"

namespace corvanel::live {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::CaptureResult::Outcome;

// Each test gets its own world, fake clock and runner, and the constructor installs the live state
// before anything reads it. A test queues an answer, shows a key, ticks and settles: a run is
// asked for only once a face has been built for its command.
struct Scripts : ::testing::Test {
    testing::World world;
    std::shared_ptr<platform::FakeCaptureRunner> runner = std::make_shared<platform::FakeCaptureRunner>();
    Scripts() { install_live_state(*world.shared); }
    std::shared_ptr<LiveState> state() { return world.shared->action().live; }
    render::KeyFace show(std::string_view json) {
        const auto a = testing::action(json);
        return live_key_face(*world.shared, &a, 0, 1);
    }
    // This only starts runs; a test settles before it reads an outcome, since a run may still be
    // under way when the call returns.
    void tick() { start_due_script_runs(state(), world.shared->action().clock, runner); }
    // Waits in real time until no run is under way.
    void settle() {
        // Gives up after 500 rounds of 5 ms, so about 2.5 s. The lock ends with the inner block,
        // before the sleep, so that the entries can be reached between looks. With no entries at
        // all it returns at once.
        for (int i = 0; i < 500; ++i) {
            {
                auto scripts = state()->scripts.lock();
                if (std::none_of(scripts->begin(), scripts->end(),
                                 [](const auto& e) { return e.second.running; })) {
                    return;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        // Leaves only this helper: the test that called it goes on, marked as failed.
        FAIL() << "a run never ended";
    }
};

TEST_F(Scripts, KeysWithTheSameCommandShareOneRunAndTheLastKeysPeriod) {
    constexpr auto first =
        R"({"type": "script", "command": "status", "args": ["--short"], "every": 5, "timeout": 0})";
    constexpr auto second =
        R"({"type": "script", "command": "status", "args": ["--short"], "every": 7, "timeout": 2})";
    // Answers are used up in order, the first run taking "one" and the second "two".
    runner->answer({Outcome::finished, "one\n", false, ""});
    runner->answer({Outcome::finished, "two\n", false, ""});
    show(first);
    show(second);
    tick();
    settle();
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_EQ(runner->requests()[0].program, "status");
    EXPECT_EQ(runner->requests()[0].args, std::vector<std::string>{"--short"});
    EXPECT_EQ(runner->requests()[0].timeout, 2s);
    // Building this face also sets the period back to 5, so the loop has to show the second key
    // again before each tick.
    EXPECT_EQ(show(first).value, "one");
    // Ticks at 1 to 6 s after the first run. Were the first key's period of 5 still in force, the
    // tick at 5 s would start a second run.
    for (int second_number = 1; second_number <= 6; ++second_number) {
        world.clock->advance(1s);
        show(second);  // the last face built decides: every 7 and timeout 2
        tick();
    }
    EXPECT_EQ(runner->requests().size(), 1u);
    world.clock->advance(1s);
    show(first);  // every 5 and timeout 0, which counts as 1
    tick();
    settle();
    ASSERT_EQ(runner->requests().size(), 2u);
    EXPECT_EQ(runner->requests()[1].timeout, 1s);
    EXPECT_EQ(show(first).value, "two");
}

TEST_F(Scripts, OutcomesBecomeTexts) {
    const std::vector<std::pair<platform::CaptureResult, std::string>> cases = {
        {{Outcome::not_started, "", false, "No such file or directory"}, "can't run"},
        {{Outcome::timed_out, "partial\n", false, ""}, "timed out"},
        {{Outcome::finished, "caf\xC3", true, ""}, "caf"},  // cut inside a character at the cap
        {{Outcome::finished, "caf\xC3", false, ""}, ""},    // not UTF-8 at all
        {{Outcome::read_failed, "half a line", false, ""}, "half a line"},
    };
    // The cases share one entry, for command "x" with a period of 1 s, so the step of 1 s at the
    // end of each round is what makes the next case's run due.
    for (const auto& [result, text] : cases) {
        runner->answer(result);
        show(R"({"type": "script", "command": "x", "every": 1})");
        tick();
        settle();
        EXPECT_EQ(show(R"({"type": "script", "command": "x", "every": 1})").value, text);
        world.clock->advance(1s);
    }
    // With no key shown for 3 s, nothing more is started.
    const auto runs = runner->requests().size();
    // The loop already went 1 s past its last face, so this makes 4 s without one. By its period
    // the script would be due.
    world.clock->advance(3s);
    tick();
    settle();
    EXPECT_EQ(runner->requests().size(), runs);
}

}  // namespace
}  // namespace corvanel::live
