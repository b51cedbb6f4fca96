#pragma once

// A headless X server for session tests: a GoogleTest environment that starts
// `Xvfb -displayfd` on a free display before the first test, points $DISPLAY at it, starts
// a window manager when asked, and stops both after the last test. A missing Xvfb or
// window manager fails the tests; they never skip.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

struct XvfbOptions {
    std::string screen = "1920x1080x24";  // WIDTHxHEIGHTxDEPTH
    bool window_manager = false;          // start openbox once the server runs
};

class XvfbEnvironment final : public ::testing::Environment {
public:
    explicit XvfbEnvironment(XvfbOptions options = {}) : options_(std::move(options)) {}
    void SetUp() override;
    void TearDown() override;

private:
    XvfbOptions options_;
    pid_t server_ = -1;
    pid_t manager_ = -1;
};

// Registers an Xvfb environment for this test program; call from a namespace-scope
// initializer of one test file.
::testing::Environment* use_xvfb(XvfbOptions options = {});

// An X server of one test's own, beside the environment's, which the test may end under the
// programs it runs on it; ended when the object goes away. Its display number stays its own
// while the server is down: no other test's server is started on it meanwhile.
class PrivateXServer {
public:
    // Starts Xvfb on a free display; none, with `error` set, when it couldn't be had.
    static std::unique_ptr<PrivateXServer> start(std::string& error);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Its display, such as ":412".
    const std::string& display() const { return display_; }
    // Ends the server (SIGTERM, then SIGKILL after 2 s) and waits for it.
    void end();
    // Ends it if it runs, and starts a fresh server on the same display; false, with `error`
    // set, when it couldn't be had.
    bool start_again(std::string& error);
    // Stops the server (SIGSTOP), as a debugger or a suspended session leaves it: it keeps
    // its connections and takes new ones, and answers none, until `resume` (SIGCONT).
    void pause();
    void resume();

private:
    PrivateXServer() = default;
    pid_t server_ = -1;
    int held_ = -1;  // the lock keeping the display number this object's
    std::string display_;
};

// What a finished program printed and how it ended.
struct ProgramRun {
    int exit_code = -1;
    std::string output;
};

// Runs `argv` directly (no shell) with `input` on its standard input, waits for it (at
// most 20 seconds, then kills it) and gives its standard output, unless `capture` is off
// (for a program that leaves a child holding its output open).
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {},
                       bool capture = true);

}  // namespace corvanel::testing
