/*
 * Keeps one PulseAudio server running for the whole test program and runs other programs for the
 * tests. A global test environment sets the PULSE_ variables, starts the server in a temporary
 * folder and asks it with `pactl` until it answers. `run_command` waits for a program and collects
 * its output, while `RunningProgram` leaves one running until it is stopped. Both hand on this
 * process's environment, so the variables have to be set before either is used.
 */
#include "pulse.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/process/spawn_setup.h"
#include "temp_dir.h"

extern char** environ;

namespace corvanel::testing {

namespace {

class PulseServer final : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("corvanel-pulse");
        const auto runtime = dir_->path();
        const std::string socket = (runtime / "native").string();
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
        ::setenv("PULSE_STATE_PATH", runtime.c_str(), 1);
        ::setenv("PULSE_COOKIE", (runtime / "cookie").c_str(), 1);
        server_ = std::make_unique<RunningProgram>(std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
            "--log-target=file:" + (runtime / "server.log").string(),
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
            "--load=module-null-sink sink_name=one sink_properties=device.description=One",
            "--load=module-null-sink sink_name=two sink_properties=device.description=Two",
            "--load=module-null-source source_name=silent description=Silent",
            "--load=module-virtual-source source_name=tone_mic master=two.monitor "
            "source_properties=device.description=Tone",
        });
        ASSERT_TRUE(server_->started()) << "pulseaudio couldn't be started";
        // At most 200 tries with 50 ms between them: 10 s of waiting, plus the time the `pactl`
        // runs take themselves.
        for (int i = 0; i < 200 && !ready_; ++i) {
            ready_ = run_command({"pactl", "info"}).status == 0;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ready_) << "the test's PulseAudio server didn't answer";
    }

    void TearDown() override {
        // The server goes first: its socket and its log are in the folder removed next.
        server_.reset();
        dir_.reset();
    }

    bool ready() const { return ready_; }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<RunningProgram> server_;
    bool ready_ = false;
};

// Registered while the program's globals are set up, so before the tests run. GoogleTest owns the
// object and deletes it; this pointer only lets `pulse_ready` reach it.
PulseServer* const server = static_cast<PulseServer*>(::testing::AddGlobalTestEnvironment(new PulseServer));

}  // namespace

bool pulse_ready() {
    return server->ready();
}

CommandResult run_command(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy made as its descriptor 1
    // doesn't inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    std::vector<std::string> words = args;
    auto argv = platform::argv_pointers(words);
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    CommandResult result;
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    // Read to the end before waiting: a program that fills the pipe would otherwise never exit.
    // The end comes only because this process's own writing end is closed by now.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, got);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit with code 3 gives 3; a program ended by a signal gives -1, the same as one that
    // couldn't be started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = args;
    auto argv = platform::argv_pointers(words);
    pid_t pid = -1;
    // When the start fails `pid_` stays -1, so `started()` is false and `stop()` does nothing.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
    stop();
}

void RunningProgram::stop() {
    // Makes a second stop, such as the destructor's after an explicit one, do nothing. It also
    // matters for `kill`, to which a pid of -1 means every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace corvanel::testing
