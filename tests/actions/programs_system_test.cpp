// Closing and restarting a real program through process descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "actions/desktop.h"
#include "platform/process/process_control.h"
#include "platform/process/processes.h"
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

// Puts a copy of a program that only sleeps into a temporary folder (a copy of it
// there too when asked) under a name of this test run, and the real processes and
// process control behind the desktop families.
struct SleeperWorld {
    explicit SleeperWorld(const std::string& prefix) : name(prefix + std::to_string(::getpid())) {
        copy_to(program);
        desktop.control = platform::make_linux_process_control();
        desktop.opener = opener;
    }
    void copy_to(const std::filesystem::path& target) const {
        std::filesystem::copy_file(CORVANEL_TEST_SLEEPER, target);
        std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    }
    ActionFamilies families() const { return desktop_families({desktop, processes, nullptr, nullptr}); }

    testing::TempDir dir;
    std::string name;
    std::filesystem::path program = dir / name;
    std::shared_ptr<platform::LinuxProcesses> processes = std::make_shared<platform::LinuxProcesses>();
    std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
    platform::Desktop desktop;
};

TEST(ProgramsSystem, ClosesARunningProgramAndStartsItAgain) {
    SleeperWorld w("sleeper-");
    const auto& name = w.name;
    const auto& program = w.program;
    auto& processes = w.processes;
    const auto families = w.families();

    // A descriptor left open across programs by mistake stays with us.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_TRUE(processes->start({program, {}, std::nullopt}));
    ::close(leaky);
    const auto first = running(*processes, name, 1);
    ASSERT_EQ(first.size(), 1u);
    // While the program starts, its loader and its sanitizer runtime open files of their own
    // for a moment; a descriptor it inherited stays for good.
    const std::vector<std::string> standard{"0", "1", "2"};
    std::vector<std::string> inherited;
    for (int i = 0; i < 150 && inherited != standard; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        inherited.clear();
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(first[0]) + "/fd")) {
            inherited.push_back(fd.path().filename().string());
        }
        std::sort(inherited.begin(), inherited.end());
    }
    EXPECT_EQ(inherited, standard);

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

TEST(ProgramsSystem, ClosesEveryCopyOfAProgramNamedWithItsExtensionWrittenTwice) {
    SleeperWorld w("twice-");
    const auto families = w.families();
    ASSERT_TRUE(w.processes->start({w.program, {}, std::nullopt}));
    ASSERT_TRUE(w.processes->start({w.program, {}, std::nullopt}));
    ASSERT_EQ(running(*w.processes, w.name, 2).size(), 2u);

    // A key written for another system, blanks and all.
    auto closed = run_simple_action(families, Action::Kill{" " + w.name + ".exe.EXE ", false});
    EXPECT_TRUE(closed) << closed.error();
    const bool left = !running(*w.processes, w.name, 0).empty();
    EXPECT_FALSE(left);
    // No copy outlives the test, whatever happened above.
    if (left) (void)run_simple_action(families, Action::Kill{w.name, false});
}

TEST(ProgramsSystem, RestartsAProgramWhoseFileWasReplacedWhileItRan) {
    SleeperWorld w("upgraded-");
    const auto families = w.families();
    ASSERT_TRUE(w.processes->start({w.program, {}, std::nullopt}));
    const auto first = running(*w.processes, w.name, 1);
    ASSERT_EQ(first.size(), 1u);
    // An upgrade puts a new file in the old one's place while the program runs.
    w.copy_to(w.dir / "new");
    std::filesystem::rename(w.dir / "new", w.program);

    auto restarted = run_simple_action(families, Action::Kill{w.name, true});
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(w.opener->requests().empty());
    const auto second = running(*w.processes, w.name, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    ASSERT_TRUE(run_simple_action(families, Action::Kill{w.name, false}));
}

}  // namespace
}  // namespace corvanel::actions
