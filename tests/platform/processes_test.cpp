#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;
namespace fs = std::filesystem;

void write_program(const fs::path& file, std::string_view text) {
    write_file(file, text);
    ::chmod(file.c_str(), 0755);
}

TEST(LinuxProcesses, FindsProgramsOnlyInAbsoluteFoldersOfThePath) {
    TempDir dir;
    write_program(dir / "bin" / "obs", "#!/bin/sh\n");
    write_file(dir / "plain" / "obs", "not executable");
    fs::create_directories(dir / "dir" / "obs");
    auto env = std::make_shared<FakeEnvironment>();
    LinuxProcesses processes(env);
    EXPECT_EQ(processes.find_program("obs"), std::nullopt);  // no PATH at all

    env->set("PATH", ":relative:" + (dir / "plain").string() + ":" + (dir / "dir").string() + ":" +
                         (dir / "bin").string());
    EXPECT_EQ(processes.find_program("obs"), dir / "bin" / "obs");
    EXPECT_EQ(processes.find_program("bin/obs"), std::nullopt);
    EXPECT_EQ(processes.find_program(""), std::nullopt);
}

TEST(LinuxProcesses, StartsAProgramInItsFolderWithItsArgumentsAsTheyAre) {
    TempDir dir;
    const fs::path program = dir / "bin" / "record args";
    write_program(program,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$PWD/args.tmp\"\n"
                  "mv \"$PWD/args.tmp\" \"$PWD/args\"\n");
    LinuxProcesses processes;
    ASSERT_TRUE(processes.start({program, {"two words", "$HOME", "; rm -rf x"}, dir / "bin"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "bin" / "args") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(dir / "bin" / "args"), "[two words][$HOME][; rm -rf x]");

    const auto failed = processes.start({dir / "missing", {}, std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(LinuxProcesses, ListsThisProcessByItsProgramName) {
    LinuxProcesses processes;
    const auto list = processes.list();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const ProcessEntry& p) { return p.pid == self; });
    ASSERT_NE(found, list.end());
    EXPECT_EQ(found->name, "platform_processes_test");
}

}  // namespace
}  // namespace corvanel::platform
