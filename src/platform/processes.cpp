#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/spawn_setup.h"


namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, pid);
    if (ec != std::errc{} || ptr != end || name.empty()) return std::nullopt;
    return pid;
}

// The program file the exe link of a /proc folder names. The kernel marks a file that was
// replaced or removed since the program started (an upgrade) with " (deleted)": the path
// is still where the program lies.
std::optional<fs::path> image_path_in(const fs::path& folder) {
    // readlink itself, without the look at the link first that std::filesystem takes: the
    // process list reads the link of every process every few seconds.
    std::string exe(PATH_MAX, '\0');
    const ssize_t length = ::readlink((folder / "exe").c_str(), exe.data(), exe.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= exe.size()) return std::nullopt;
    exe.resize(static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.erase(exe.size() - deleted.size());
    if (exe.empty()) return std::nullopt;
    return fs::path(exe);
}

// The text of a small /proc file up to the first `end` character (or the first `max`
// bytes), read with plain system calls: the process list reads one or two of them for
// every process every few seconds.
std::string proc_text(const fs::path& file, std::size_t max, char end) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(max, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (const auto stop = text.find(end); stop != std::string::npos) text.resize(stop);
    return text;
}

// The first argument of a process's command line.
std::string first_argument_in(const fs::path& folder) { return proc_text(folder / "cmdline", 4096, '\0'); }

bool is_wine_loader(std::string_view name) {
    return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

// The executable's file name: from the exe link when it can be read (our own
// processes), else the kernel's short name. The command line is read only for a program
// Wine runs.
std::string process_name_in(const fs::path& folder) {
    if (const auto exe = image_path_in(folder)) {
        std::string name = exe->filename().string();
        if (is_wine_loader(name)) name = listed_process_name(*exe, first_argument_in(folder));
        if (!name.empty()) return name;
    }
    return proc_text(folder / "comm", 64, '\n');
}

}  // namespace

std::string listed_process_name(const fs::path& image, std::string_view first_argument) {
    const std::string name = image.filename().string();
    if (is_wine_loader(name)) {
        const auto slash = first_argument.find_last_of("\\/");
        const std::string_view program =
            slash == std::string_view::npos ? first_argument : first_argument.substr(slash + 1);
        if (!program.empty()) return std::string(program);
    }
    return name;
}

std::string process_file_name(std::uint32_t pid) {
    return process_name_in(fs::path("/proc") / std::to_string(pid));
}

std::optional<fs::path> process_image_path(std::uint32_t pid) {
    return image_path_in(fs::path("/proc") / std::to_string(pid));
}

LinuxProcesses::LinuxProcesses(std::shared_ptr<const Environment> environment)
    : environment_(std::move(environment)) {}

std::vector<ProcessEntry> LinuxProcesses::list() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = pid_of(it->path().filename().native());
        if (!pid) continue;
        std::string name = process_name_in(it->path());
        if (!name.empty()) out.push_back({*pid, std::move(name)});
    }
    return out;
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

fs::path program_beside_this_one(std::string_view name) {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.is_absolute()) return {};
    return self.parent_path() / name;
}

std::optional<fs::path> LinuxProcesses::find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string path = environment_->get("PATH").value_or("");
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const fs::path folder(std::string(rest.substr(0, colon)));
        if (folder.is_absolute()) {
            const fs::path candidate = folder / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

tl::expected<void, std::string> LinuxProcesses::start(const ProgramStart& start) {
    ChildStart child;
    // A bare name is taken from the folder it starts in, never looked up on the PATH.
    child.program = start.program.has_parent_path() ? start.program.string() : "./" + start.program.string();
    child.args = start.args;
    // Nothing of ours but /dev/null as its standard streams; a session of its own.
    child.group = ChildStart::Group::own_session;
    child.folder = start.folder;
    const auto started = start_child(child);
    if (!started) return tl::unexpected(started.error());
    const pid_t pid = *started;

    // A small thread collects the child's exit. When none can be made (the system is out
    // of threads), the program still started: the child is collected when this process ends.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return {};
}

std::vector<ProcessEntry> FakeProcesses::list() {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<fs::path> FakeProcesses::find_program(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& [program, file] : on_path_) {
        if (program == name) return file;
    }
    return std::nullopt;
}

tl::expected<void, std::string> FakeProcesses::start(const ProgramStart& start) {
    std::lock_guard lock(mutex_);
    if (start_error_) return tl::unexpected(*start_error_);
    started_.push_back(start);
    return {};
}

void FakeProcesses::set_running(std::vector<ProcessEntry> running) {
    std::lock_guard lock(mutex_);
    running_ = std::move(running);
}

void FakeProcesses::put_on_path(std::string name, fs::path file) {
    std::lock_guard lock(mutex_);
    on_path_.emplace_back(std::move(name), std::move(file));
}

void FakeProcesses::fail_starts(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
}

std::vector<ProgramStart> FakeProcesses::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

}  // namespace corvanel::platform
