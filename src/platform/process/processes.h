#pragma once

// Other programs: the running processes, finding a program on the PATH and starting one.
// Programs are always started directly, never through a shell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "platform/base/environment.h"

namespace corvanel::platform {

// One running process: its id and its executable's file name ("obs", "firefox-esr").
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// How to start a program.
struct ProgramStart {
    std::filesystem::path program;                // the program file itself
    std::vector<std::string> args;                // its arguments, without the program name
    std::optional<std::filesystem::path> folder;  // its working folder; ours when none
    // An open descriptor of the program file (-1: none). When given, the program is started
    // by its path `program` only while that path still leads to this very file (else the
    // start fails); it is handed no descriptor of it, and its name ($0) is that path.
    int program_fd = -1;
    // An open descriptor of the working folder (-1: none), taken instead of `folder`.
    int folder_fd = -1;
    friend bool operator==(const ProgramStart&, const ProgramStart&) = default;
};

// The name a process with the program file `image` is listed under: that file's name,
// except for a program Wine runs, whose program file is Wine's loader: then the Windows
// program's file name, which Wine puts in the first argument ("C:\Apps\StreamDock.exe"
// gives "StreamDock.exe").
std::string listed_process_name(const std::filesystem::path& image, std::string_view first_argument);

// The id of this process.
std::uint32_t this_process_id();

// The executable's file name of process `pid` as the process list gives it; empty when
// the process is gone.
std::string process_file_name(std::uint32_t pid);

// The full path of process `pid`'s program file, also when the file was replaced since
// the program started; none when it can't be read.
std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The program file `name` in the folder of the running program's own file (the helper
// programs that come with it); an empty path, which starts nothing, when that folder can't
// be read: a bare name would be looked for on the PATH or in the working folder.
std::filesystem::path program_beside_this_one(std::string_view name);

class Processes {
public:
    virtual ~Processes() = default;
    // The running processes; an empty list when they can't be listed.
    virtual std::vector<ProcessEntry> list() = 0;
    // The first executable file called `name` in the folders of the PATH. Only absolute
    // folders count, so a program is never picked up from the working folder.
    virtual std::optional<std::filesystem::path> find_program(std::string_view name) = 0;
    // Starts the program on its own, with no input or output connected, in a session of
    // its own, and returns without waiting for it. Gives the system's error text when it
    // can't be started.
    virtual tl::expected<void, std::string> start(const ProgramStart& start) = 0;
};

// The processes of this computer: /proc, posix_spawn (the child keeps only its three
// standard descriptors), and a small thread per started program that collects its exit
// so no finished child lingers.
//
// The list costs one system call for each process whose program file it can read (this
// user's, every one for root). A process whose program file it can't read (another user's,
// a kernel thread) goes by the kernel's short name, which costs three: that name is kept
// while the process runs and read again once it is kShortNameKept old, so a look every few
// seconds reads it only for new processes. A new process is always read at once.
class LinuxProcesses final : public Processes {
public:
    static constexpr std::chrono::seconds kShortNameKept{30};

    explicit LinuxProcesses(
        std::shared_ptr<const Environment> environment = std::make_shared<ProcessEnvironment>());

    std::vector<ProcessEntry> list() override;
    std::optional<std::filesystem::path> find_program(std::string_view name) override;
    tl::expected<void, std::string> start(const ProgramStart& start) override;

private:
    struct ShortName {
        std::string name;
        std::chrono::steady_clock::time_point read;
    };

    std::shared_ptr<const Environment> environment_;
    std::mutex short_names_mutex_;
    std::unordered_map<std::uint32_t, ShortName> short_names_;  // by process id
};

// Processes for tests: a list the test sets, programs the test puts on the PATH, and a
// record of every start (which can be made to fail).
class FakeProcesses final : public Processes {
public:
    std::vector<ProcessEntry> list() override;
    std::optional<std::filesystem::path> find_program(std::string_view name) override;
    tl::expected<void, std::string> start(const ProgramStart& start) override;

    void set_running(std::vector<ProcessEntry> running);
    void put_on_path(std::string name, std::filesystem::path file);
    // Every later start fails with `error` (none: starts succeed again).
    void fail_starts(std::optional<std::string> error);
    std::vector<ProgramStart> started() const;

private:
    mutable std::mutex mutex_;
    std::vector<ProcessEntry> running_;
    std::vector<std::pair<std::string, std::filesystem::path>> on_path_;
    std::optional<std::string> start_error_;
    std::vector<ProgramStart> started_;
};

}  // namespace corvanel::platform
