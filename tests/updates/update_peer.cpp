#include "update_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/process/capture_spawn.h"
#include "platform/process/spawn_setup.h"
#include "temp_dir.h"

extern char** environ;

namespace corvanel::updates::testing {

namespace fs = std::filesystem;

std::string run_tool(const std::vector<std::string>& words) {
    platform::LinuxCaptureRunner runner;
    platform::CaptureRequest request;
    request.program = words.front();
    request.args.assign(words.begin() + 1, words.end());
    request.timeout = std::chrono::milliseconds(20000);
    const auto result = runner.run(request);
    EXPECT_EQ(result.outcome, platform::CaptureResult::Outcome::finished)
        << words.front() << ": " << result.error;
    return result.output;
}

MinisignKeyPair::MinisignKeyPair(const fs::path& folder, std::string_view name)
    : folder_(folder), name_(name) {
    run_tool({"minisign", "-G", "-W", "-f", "-p", (folder_ / (name_ + ".pub")).string(), "-s",
              (folder_ / (name_ + ".key")).string()});
}

std::string MinisignKeyPair::public_key_file() const {
    return corvanel::testing::read_file(folder_ / (name_ + ".pub"));
}

std::string MinisignKeyPair::configured_key() const {
    auto text = run_tool({"base64", "-w0", (folder_ / (name_ + ".pub")).string()});
    return text;
}

std::string MinisignKeyPair::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
    static std::atomic<int> count{0};
    const auto file = folder_ / ("signed-" + std::to_string(count++));
    corvanel::testing::write_file(file, data);
    std::vector<std::string> words{"minisign", "-S",         "-s", (folder_ / (name_ + ".key")).string(),
                                   "-m",       file.string()};
    if (legacy) words.push_back("-l");
    if (!trusted_comment.empty()) {
        words.push_back("-t");
        words.emplace_back(trusted_comment);
    }
    run_tool(words);
    return corvanel::testing::read_file(fs::path(file.string() + ".minisig"));
}

std::string MinisignKeyPair::sign_release(std::string_view data, std::string_view version,
                                          std::string_view file) const {
    return sign(data, false,
                "timestamp:1700000000\tfile:" + std::string(file) + "\tversion:" + std::string(version));
}

HttpsPeer::HttpsPeer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(root());
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
              "-keyout", (folder_ / "key.pem").string(), "-out", ca_file().string()});

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    const std::string script = fs::path(CORVANEL_UPDATE_TEST_DIR) / "https_peer.py";
    std::vector<std::string> words{"python3", script, ca_file().string(), (folder_ / "key.pem").string(),
                                   root().string()};
    std::vector<char*> argv = platform::argv_pointers(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int error = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        pid_ = -1;
        ADD_FAILURE() << "python3 didn't start";
        return;
    }
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, out) || std::sscanf(line, "port %d", &port_) != 1)
        ADD_FAILURE() << "the HTTPS peer didn't say its port";
    std::fclose(out);
}

HttpsPeer::~HttpsPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string HttpsPeer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

}  // namespace corvanel::updates::testing
