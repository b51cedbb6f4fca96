#include "platform/process/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/files.h"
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

// A child running `program` (a copy of sleep) with `first_argument` as its name, once it
// is listed as `listed` (its command line comes in place a moment after its program file).
std::uint32_t sleeping_child(const fs::path& program, const char* first_argument, std::string_view listed) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(first_argument), const_cast<char*>("30"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    const auto id = static_cast<std::uint32_t>(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process_file_name(id) != listed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return id;
}

void end_child(std::uint32_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

TEST(LinuxProcesses, ListsAProgramWineRunsByItsWindowsName) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/usr/lib/wine/wine64-preloader", "C:\\Apps\\Stream Dock\\StreamDock.exe", "StreamDock.exe"},
        {"/usr/bin/wine", "Z:/home/me/tool.exe", "tool.exe"},
        {"/usr/bin/wine64", "", "wine64"},
        {"/usr/bin/sleep", "C:\\x\\other.exe", "sleep"},
    };
    for (const auto& [image, argument, name] : cases) EXPECT_EQ(listed_process_name(image, argument), name);

    // A real process whose program file is called like Wine's loader.
    TempDir dir;
    const fs::path loader = dir / "wine64-preloader";
    fs::copy_file("/bin/sleep", loader);
    const auto pid = sleeping_child(loader, "C:\\Apps\\StreamDock.exe", "StreamDock.exe");
    EXPECT_EQ(process_file_name(pid), "StreamDock.exe");
    const auto list = LinuxProcesses().list();
    EXPECT_NE(std::find(list.begin(), list.end(), ProcessEntry{pid, "StreamDock.exe"}), list.end());
    end_child(pid);
}

TEST(LinuxProcesses, FindsProgramsOnlyInAbsoluteFoldersOfThePath) {
    TempDir dir;
    write_program(dir / "bin" / "obs", "#!/bin/sh\n");
    write_file(dir / "plain" / "obs", "not executable");
    fs::create_directories(dir / "dir" / "obs");
    // Planted where the empty entry (the working folder) and a relative entry would find it.
    write_program(dir / "obs", "#!/bin/sh\n");
    write_program(dir / "relative" / "obs", "#!/bin/sh\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto env = std::make_shared<FakeEnvironment>();
    LinuxProcesses processes(env);
    EXPECT_EQ(processes.find_program("obs"), std::nullopt);  // no PATH at all

    env->set("PATH", ":relative:" + (dir / "plain").string() + ":" + (dir / "dir").string() + ":" +
                         (dir / "bin").string());
    EXPECT_EQ(processes.find_program("obs"), dir / "bin" / "obs");
    EXPECT_EQ(processes.find_program("bin/obs"), std::nullopt);
    EXPECT_EQ(processes.find_program(""), std::nullopt);
    env->set("PATH", "relative");
    EXPECT_EQ(processes.find_program("obs"), std::nullopt);
    fs::current_path(before);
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

// A program given by its checked file starts by its path, so a script sees a path it can
// open again as $0; but only while that path still leads to the checked file.
TEST(LinuxProcesses, AProgramGivenByItsFileStartsByItsPathOnlyWhileThePathLeadsToIt) {
    TempDir dir;
    auto program_writing = [](const std::string& who) {
        return "#!/bin/sh\necho " + who + " \"$0\" > \"$PWD/ran.tmp\"\nmv \"$PWD/ran.tmp\" \"$PWD/ran\"\n";
    };
    write_program(dir / "bin" / "installer", program_writing("checked"));
    UniqueFd folder(::open((dir / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd file(::open((dir / "bin" / "installer").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder && file);
    LinuxProcesses processes;
    ProgramStart start{dir / "bin" / "installer", {}, dir / "bin"};
    start.program_fd = file.get();
    start.folder_fd = folder.get();
    ASSERT_TRUE(processes.start(start));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "bin" / "ran") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(dir / "bin" / "ran"), "checked " + (dir / "bin" / "installer").string() + "\n");
    fs::remove(dir / "bin" / "ran");

    // A relative path is looked at from the folder the program starts in, given by its path.
    ProgramStart relative{"installer", {}, dir / "bin"};
    relative.program_fd = file.get();
    ASSERT_TRUE(processes.start(relative));
    const auto relative_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "bin" / "ran") && std::chrono::steady_clock::now() < relative_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(dir / "bin" / "ran"), "checked ./installer\n");
    fs::remove(dir / "bin" / "ran");

    // Another folder, with a program of the same name, takes the checked one's place; then
    // a link to the checked file. Neither starts anything.
    fs::rename(dir / "bin", dir / "checked");
    write_program(dir / "bin" / "installer", program_writing("other"));
    const auto swapped = processes.start(start);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "Another file stands at " + (dir / "bin" / "installer").string());
    fs::remove(dir / "bin" / "installer");
    fs::create_symlink(dir / "checked" / "installer", dir / "bin" / "installer");
    EXPECT_FALSE(processes.start(start));
    EXPECT_FALSE(fs::exists(dir / "bin" / "ran"));
    EXPECT_FALSE(fs::exists(dir / "checked" / "ran"));
}

// Sockets and pipes that libraries open without close-on-exec (Asio's sockets among them)
// must not live on in a started program: a peer would never see them close.
TEST(LinuxProcesses, AStartedProgramInheritsNoOtherDescriptor) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // deliberately without close-on-exec
    LinuxProcesses processes;
    ASSERT_TRUE(processes.start({"/bin/sleep", {"3"}, std::nullopt}));
    ::close(ends[1]);
    // With no write end left anywhere the read end reports a hang-up at once; a child that
    // kept a copy of the write end would hold it off until it exits.
    pollfd read_end{ends[0], POLLIN, 0};
    EXPECT_EQ(::poll(&read_end, 1, 0), 1);
    EXPECT_TRUE(read_end.revents & POLLHUP);
    ::close(ends[0]);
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

// A program whose file was removed or replaced since it started (an upgrade) is still
// listed by that file's name, and its image is where the file lay.
TEST(LinuxProcesses, ListsAProgramWhoseFileIsGoneByThatFilesName) {
    TempDir dir;
    const fs::path program = dir / "old sleeper";
    fs::copy_file("/bin/sleep", program);
    const auto pid = sleeping_child(program, "sleep", "old sleeper");
    fs::remove(program);
    const auto list = LinuxProcesses().list();
    EXPECT_NE(std::find(list.begin(), list.end(), ProcessEntry{pid, "old sleeper"}), list.end());
    EXPECT_EQ(process_image_path(pid), program);
    end_child(pid);
    EXPECT_EQ(process_image_path(pid), std::nullopt);
    EXPECT_EQ(process_file_name(pid), "");
}

}  // namespace
}  // namespace corvanel::platform
