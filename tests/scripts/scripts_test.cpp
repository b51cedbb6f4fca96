// The scripts a newcomer starts with: a second set-up finds nothing to install, the
// package installation keeps its non-interactive setting through sudo, the set-up refuses a
// Node older than package.json allows and installs the npm packages again for another Node,
// and scripts/run builds every program the README tells a user to run.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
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

// The first line `command` prints, without its line end.
std::string first_line(const std::string& command) {
    const auto out = lines(run_shell(command).output);
    return out.empty() ? std::string() : out.front();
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
    EXPECT_THAT(second.output, ::testing::MatchesRegex(
                                   "setup: using Node v[0-9.]+ from /[^ ]+\nsetup: nothing to install\n"));
}

// The Node on the PATH must be at least the oldest one package.json names (18.20.4); an
// older one is refused before anything is installed, in one sentence that says what to do.
TEST(SetupScript, RefusesANodeOlderThanTheOldestSupported) {
    struct Case {
        const char* version;  // what `node --version` prints
        bool accepted;
    };
    const std::string node = first_line("command -v node");
    for (const Case c : {Case{"v16.20.2", false}, Case{"v18.20.3", false}, Case{"v18.9.9", false},
                         Case{"", false}, Case{"v18.20.4", true}, Case{"v100.0.0", true}}) {
        SCOPED_TRACE(fmt::format("node --version: '{}'", c.version));
        TempDir stubs("corvanel-setup-stubs");
        write_stub(stubs / "node",
                   fmt::format(R"([ "$1" = --version ] && echo '{}' || exec '{}' "$@")", c.version, node));
        write_stub(stubs / "dpkg-query", "echo 'install ok installed'");
        const auto setup =
            run_shell(fmt::format("PATH='{}':\"$PATH\" bash '{}' --dry-run", stubs.path().string(),
                                  (kSource / "scripts/setup").string()));
        if (c.accepted) {
            EXPECT_EQ(setup.status, 0) << setup.output;
            EXPECT_THAT(setup.output,
                        ::testing::HasSubstr(fmt::format("setup: using Node {} from {}\n", c.version,
                                                         (stubs / "node").string())));
        } else {
            EXPECT_EQ(setup.status, 1) << setup.output;
            EXPECT_THAT(setup.output, ::testing::HasSubstr("needs Node.js 18.20.4 or later"));
            EXPECT_THAT(setup.output, ::testing::HasSubstr("apt-get install nodejs npm"));
            EXPECT_THAT(setup.output, ::testing::Not(::testing::HasSubstr("npm ci")));
        }
    }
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

// npm ci runs again when node_modules was installed by another Node or machine (the stamp the
// set-up leaves beside the packages says which) or lacks a platform package the lock file has
// for this system, processor and C library; packages for others are not asked for.
TEST(SetupScript, InstallsTheNpmPackagesAgainForAnotherNodeOrAMissingPlatformPackage) {
    const std::string node = first_line("node --version") + " " + first_line("uname -m");
    const std::string arch = first_line("node -p process.arch");
    struct Case {
        const char* stamp;  // empty: the Node on the PATH
        bool binding_installed;
        const char* why;  // empty: nothing to install
    };
    for (const Case c :
         {Case{"", true, ""}, Case{"v0.0.0 x86_64", true, "installed by another Node or machine"},
          Case{"", false, "a platform package is missing"}}) {
        SCOPED_TRACE(
            fmt::format("stamp '{}', binding {}", c.stamp, c.binding_installed ? "installed" : "missing"));
        TempDir project("corvanel-setup-project");
        fs::create_directories(project / "scripts");
        fs::copy_file(kSource / "scripts/setup", project / "scripts/setup");
        fs::copy_file(kSource / "package.json", project / "package.json");
        const std::string binding = "node_modules/@tools/binding-linux-" + arch;
        write_file(project / "package-lock.json",
                   fmt::format(R"({{"lockfileVersion": 3, "packages": {{"": {{}},
                     "{0}": {{"optional": true, "os": ["linux"], "cpu": ["{1}"]}},
                     "{0}-musl": {{"optional": true, "os": ["linux"], "cpu": ["{1}"], "libc": ["musl"]}},
                     "node_modules/@tools/binding-darwin-{1}": {{"optional": true, "os": ["darwin"], "cpu": ["{1}"]}}}}}})",
                               binding, arch));
        write_file(project / "node_modules/.package-lock.json", "{}");
        fs::last_write_time(
            project / "package-lock.json",
            fs::last_write_time(project / "node_modules/.package-lock.json") - std::chrono::hours(1));
        write_file(project / "node_modules/.corvanel-node", (*c.stamp ? std::string(c.stamp) : node) + "\n");
        if (c.binding_installed) fs::create_directories(project / binding);

        write_stub(project / "stubs/dpkg-query", "echo 'install ok installed'");
        const auto setup =
            run_shell(fmt::format("PATH='{}':\"$PATH\" bash '{}' --dry-run", (project / "stubs").string(),
                                  (project / "scripts/setup").string()));
        EXPECT_EQ(setup.status, 0) << setup.output;
        if (*c.why) {
            EXPECT_THAT(setup.output, ::testing::HasSubstr(fmt::format("package-lock.json ({})\n", c.why)));
            EXPECT_THAT(setup.output, ::testing::HasSubstr("setup: would run: npm ci "));
        } else {
            EXPECT_THAT(setup.output, ::testing::Not(::testing::HasSubstr("npm ci")));
        }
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
