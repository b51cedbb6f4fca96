// Closing and restarting a real program through process descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "actions/desktop.h"
#include "platform/process_control.h"
#include "platform/processes.h"
#include "temp_dir.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using profiles::Action;

// The ids of running processes called `name`, once the list shows `count` of them (or a
// few seconds passed).
std::vector<std::uint32_t> running(platform::Processes& processes, const std::string& name,
                                   std::size_t count) {
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < 500; ++i) {
        pids.clear();
        for (const auto& entry : processes.list()) {
            if (entry.name == name) pids.push_back(entry.pid);
        }
        if (pids.size() == count) break;
        std::this_thread::sleep_for(10ms);
    }
    return pids;
}

TEST(ProgramsSystem, ClosesARunningProgramAndStartsItAgain) {
    testing::TempDir dir;
    const std::string name = "sleeper-" + std::to_string(::getpid());
    const auto program = dir / name;
    std::filesystem::copy_file(CORVANEL_TEST_SLEEPER, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    auto processes = std::make_shared<platform::LinuxProcesses>();
    platform::Desktop desktop;
    desktop.control = platform::make_linux_process_control();
    desktop.opener = std::make_shared<platform::FakeOpener>();
    const auto families = desktop_families({desktop, processes, nullptr, nullptr});

    // A descriptor left open across programs by mistake stays with us.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_TRUE(processes->start({program, {}, std::nullopt}));
    ::close(leaky);
    const auto first = running(*processes, name, 1);
    ASSERT_EQ(first.size(), 1u);
    std::vector<std::string> inherited;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(first[0]) + "/fd")) {
        inherited.push_back(fd.path().filename().string());
    }
    std::sort(inherited.begin(), inherited.end());
    EXPECT_EQ(inherited, (std::vector<std::string>{"0", "1", "2"}));

    auto restarted = run_simple_action(families, Action::Kill{program.string(), true});
    ASSERT_TRUE(restarted) << restarted.error();
    const auto second = running(*processes, name, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    // The closed child was waited for: nothing of it is left, not even an exit record.
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(first[0])); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first[0])));

    ASSERT_TRUE(run_simple_action(families, Action::Kill{name, false}));
    EXPECT_TRUE(running(*processes, name, 0).empty());
    auto gone = run_simple_action(families, Action::Kill{name, false});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), name + " isn't running");
}

TEST(ProgramsSystem, RestartsAProgramWhoseFileWasReplacedWhileItRan) {
    testing::TempDir dir;
    const std::string name = "upgraded-" + std::to_string(::getpid());
    const auto program = dir / name;
    std::filesystem::copy_file(CORVANEL_TEST_SLEEPER, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    auto processes = std::make_shared<platform::LinuxProcesses>();
    platform::Desktop desktop;
    desktop.control = platform::make_linux_process_control();
    auto opener = std::make_shared<platform::FakeOpener>();
    desktop.opener = opener;
    const auto families = desktop_families({desktop, processes, nullptr, nullptr});

    ASSERT_TRUE(processes->start({program, {}, std::nullopt}));
    const auto first = running(*processes, name, 1);
    ASSERT_EQ(first.size(), 1u);
    // An upgrade puts a new file in the old one's place while the program runs.
    std::filesystem::copy_file(CORVANEL_TEST_SLEEPER, dir / "new");
    std::filesystem::permissions(dir / "new", std::filesystem::perms::owner_all);
    std::filesystem::rename(dir / "new", program);

    auto restarted = run_simple_action(families, Action::Kill{name, true});
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(opener->requests().empty());
    const auto second = running(*processes, name, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    ASSERT_TRUE(run_simple_action(families, Action::Kill{name, false}));
}

}  // namespace
}  // namespace corvanel::actions
