// Real child processes through the capture helper: output, caps, deadlines, groups.
#include "platform/process/capture_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = CaptureResult::Outcome;

// Runs small shell scripts as real child processes through one LinuxCaptureRunner and checks the
// outcome, the captured output and what is left running. A test writes its script into the
// fixture's temporary folder with script(), which marks it executable and returns its path, then
// hands run() that path with arguments, extra environment, a deadline and sometimes an output cap.
// Scripts that outlive their deadline sleep for 30 s, so an elapsed time under 5 s shows that
// run() did not wait for them.
struct CaptureSpawn : ::testing::Test {
    testing::TempDir dir;
    LinuxCaptureRunner runner;

    // An executable shell script in the test folder.
    std::string script(const std::string& name, const std::string& body) {
        const auto path = dir / name;
        testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
};

// Polls for about 2 s (200 tries, 10 ms apart), since a killed process may take a moment to
// disappear. A zombie counts as gone: kill with signal 0 still succeeds on it until its parent
// reaps it.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        // The state letter follows the parenthesised program name, which may itself hold a ')',
        // hence the search from the right. In "42 (sleep) Z 1" the last ')' is at 9 and the state
        // at 11.
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(CaptureSpawn, ProgramsThatEnd) {
    struct Case {
        std::string body;
        Outcome outcome;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"printf 'first\\nsecond'", Outcome::finished, "first\nsecond"},
        {"echo out; exit 3", Outcome::finished, "out\n"},  // the exit code isn't looked at
        {"echo err >&2; cat", Outcome::finished, ""},      // stdin and stderr go nowhere
        {"printf %s \"$CORVANEL_CAPTURE_TEST\"", Outcome::finished, "set for the child"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same script file. The `cat` case would sit until the 5 s
        // deadline if its stdin stayed open without data.
        CaptureRequest request{script("s", c.body), {}, {{"CORVANEL_CAPTURE_TEST", "set for the child"}}, 5s};
        const auto result = runner.run(request);
        EXPECT_EQ(result.outcome, c.outcome) << c.body;
        EXPECT_EQ(result.output, c.output) << c.body;
        EXPECT_FALSE(result.truncated) << c.body;
    }
}

TEST_F(CaptureSpawn, ArgumentsReachTheProgramWordForWord) {
    // A literal $HOME and the empty last argument, printed as [], show that no shell expands or
    // splits the arguments on the way.
    const auto result = runner.run({script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done"),
                                    {"two words", "$HOME", "'quoted'", ""},
                                    {},
                                    5s});
    EXPECT_EQ(result.outcome, Outcome::finished);
    EXPECT_EQ(result.output, "[two words][$HOME]['quoted'][]");
}

TEST_F(CaptureSpawn, OutputPastThePipeBufferIsDrainedAndCapped) {
    // 1 MiB is far more than a pipe holds: a reader that only read after the end would
    // leave the program blocked until its deadline.
    const auto started = std::chrono::steady_clock::now();
    const auto result = runner.run(
        {script("big", "head -c 1048576 /dev/zero | tr '\\0' x; echo done >/dev/null"), {}, {}, 20s, 1000});
    EXPECT_EQ(result.outcome, Outcome::finished);
    EXPECT_EQ(result.output, std::string(1000, 'x'));
    EXPECT_TRUE(result.truncated);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(CaptureSpawn, AProgramThatHangsIsKilledAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    // `exec` turns the shell itself into the sleep, so the process that hangs is the direct child.
    const auto result = runner.run({script("hang", "echo partial; exec sleep 30"), {}, {}, 300ms});
    EXPECT_EQ(result.outcome, Outcome::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(CaptureSpawn, AGrandchildHoldingTheOutputIsKilledWithItsGroup) {
    const auto pid_file = dir / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    // The shell exits at once, but the background sleep inherited its stdout and keeps the pipe
    // open. The end of the output therefore doesn't come before the deadline, and the outcome is
    // timed_out.
    const auto result = runner.run(
        {script("fork", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started"), {}, {}, 300ms});
    EXPECT_EQ(result.outcome, Outcome::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(CaptureSpawn, TheProgramGetsNoDescriptorBeyondItsThree) {
    // Libraries open some descriptors without close-on-exec (Asio's sockets among them).
    const auto marker = dir / "leaked-marker";
    testing::write_file(marker, "");
    // Opened without O_CLOEXEC on purpose, so a plain fork and exec would pass it on.
    const int open_here = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(open_here, 3);
    const auto result = runner.run({script("fds", "ls -l /proc/$$/fd/"), {}, {}, 5s});
    ::close(open_here);
    EXPECT_EQ(result.outcome, Outcome::finished);
    // Finding /dev/null proves that the listing worked, which gives the marker's absence below its
    // meaning.
    EXPECT_NE(result.output.find("/dev/null"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("leaked-marker"), std::string::npos) << result.output;
}

TEST_F(CaptureSpawn, AMissingProgramDoesNotStart) {
    const auto result = runner.run({(dir / "missing").string(), {}, {}, 1s});
    EXPECT_EQ(result.outcome, Outcome::not_started);
    EXPECT_EQ(result.error, "No such file or directory");
    const auto not_executable = dir / "plain.txt";
    // The file exists but never gets the chmod that script() does, so this start fails on
    // permission, not on a missing path.
    testing::write_file(not_executable, "echo hi\n");
    EXPECT_EQ(runner.run({not_executable.string(), {}, {}, 1s}).outcome, Outcome::not_started);
}

}  // namespace
}  // namespace corvanel::platform
