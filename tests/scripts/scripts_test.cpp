// The scripts a newcomer starts with: a second set-up finds nothing to install, the
// package installation keeps its non-interactive setting through sudo, and scripts/run
// builds every program the README tells a user to run.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace corvanel::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = CORVANEL_SOURCE_DIR;

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error, interleaved
};

// Runs `command` through the shell and collects what it prints.
Outcome run_shell(const std::string& command) {
    Outcome out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "couldn't start: " << command;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.output.append(buffer, n);
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void write_stub(const fs::path& file, std::string_view body) {
    write_file(file, fmt::format("#!/bin/sh\n{}\n", body));
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

// Everything scripts/test has just installed is found in place, so a second set-up
// changes nothing. With --dry-run a missing piece is reported, never fetched.
TEST(SetupScript, SecondRunFindsNothingToInstall) {
    const auto second = run_shell(fmt::format("bash '{}' --dry-run", (kSource / "scripts/setup").string()));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "setup: nothing to install\n");
}

// On a system that lacks every package, the apt-get command lines carry the front-end
// setting themselves, since sudo drops it from the environment it passes on.
TEST(SetupScript, AptGetRunsNonInteractivelyAsRootAndThroughSudo) {
    struct Case {
        const char* uid;
        const char* prefix;
    };
    for (const Case c : {Case{"0", ""}, Case{"1000", "sudo "}}) {
        SCOPED_TRACE(fmt::format("uid {}", c.uid));
        TempDir stubs("corvanel-setup-stubs");
        write_stub(stubs / "id", fmt::format(R"([ "$1" = -u ] && echo {} || exec /usr/bin/id "$@")", c.uid));
        write_stub(stubs / "dpkg-query", "exit 1");

        const auto setup =
            run_shell(fmt::format("PATH='{}':\"$PATH\" bash '{}' --dry-run", stubs.path().string(),
                                  (kSource / "scripts/setup").string()));
        ASSERT_EQ(setup.status, 0) << setup.output;

        const std::string apt =
            fmt::format("setup: would run: {}env DEBIAN_FRONTEND=noninteractive apt-get ", c.prefix);
        std::vector<std::string> apt_lines;
        for (const auto& line : lines(setup.output)) {
            if (line.find("apt-get") != std::string::npos) apt_lines.push_back(line);
        }
        ASSERT_EQ(apt_lines.size(), 2u) << setup.output;
        EXPECT_EQ(apt_lines[0], apt + "update -qq");
        EXPECT_THAT(apt_lines[1], ::testing::StartsWith(apt + "install -y -qq --no-install-recommends "));
        EXPECT_THAT(apt_lines[1], ::testing::HasSubstr(" cmake "));
    }
}

// The README names programs under build/release; scripts/run must build each of them.
TEST(RunScript, BuildsEveryProgramTheReadmeNames) {
    std::smatch m;
    const std::string run = read_file(kSource / "scripts/run");
    ASSERT_TRUE(std::regex_search(run, m, std::regex(R"(\ntargets=\(([^)]*)\))")))
        << "scripts/run has no targets list";
    std::set<std::string> built;
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) built.insert(word);

    const std::string readme = read_file(kSource / "README.md");
    const std::regex named(R"(build/release/[A-Za-z0-9_./-]*/([A-Za-z0-9_-]+))");
    int seen = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), named); it != std::sregex_iterator();
         ++it) {
        ++seen;
        EXPECT_TRUE(built.contains((*it)[1].str()))
            << "README.md names " << (*it)[0] << ", which scripts/run doesn't build";
    }
    EXPECT_GT(seen, 0) << "README.md names no program under build/release";
}

}  // namespace
}  // namespace corvanel::testing
