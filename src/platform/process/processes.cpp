#include "platform/process/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/base/files.h"
#include "platform/base/thread_name.h"
#include "platform/process/spawn_setup.h"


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

bool is_wine_loader(std::string_view name) {
    return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

// One process's files in /proc, named relative to a descriptor of /proc (the list) or to
// the working folder as "/proc/<pid>" (a single look). The list looks at every process
// every few seconds: a file is named in a small buffer, with no path object, and read with
// the fewest system calls.
class ProcessFiles {
public:
    ProcessFiles(int folder, std::string_view process) : folder_(folder) {
        const auto n = std::min(process.size(), sizeof(name_) - kLongestFile - 1);
        std::copy_n(process.data(), n, name_);
        name_[n] = '/';
        file_at_ = n + 1;
    }

    // The program file the exe link names, held in `out`; empty when it can't be read
    // (another user's process, a kernel thread). The kernel marks a file that was replaced
    // or removed since the program started (an upgrade) with " (deleted)": the path is
    // still where the program lies.
    std::string_view image(std::array<char, PATH_MAX>& out) {
        const ssize_t length = ::readlinkat(folder_, file("exe"), out.data(), out.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= out.size()) return {};
        std::string_view exe(out.data(), static_cast<std::size_t>(length));
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
        return exe;
    }

    // The text of one of its small files up to the first `end` character (or the first
    // `max` bytes).
    std::string text(const char* which, std::size_t max, char end) {
        const int fd = ::openat(folder_, file(which), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        std::string text(max, '\0');
        const ssize_t got = ::read(fd, text.data(), text.size());
        ::close(fd);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (const auto stop = text.find(end); stop != std::string::npos) text.resize(stop);
        return text;
    }

    // The executable's file name from the exe link; none when the link can't be read (a
    // process of another user's, a kernel thread). The command line is read only for a
    // program Wine runs.
    std::optional<std::string> program_name() {
        std::array<char, PATH_MAX> link;
        const std::string_view exe = image(link);
        if (exe.empty()) return std::nullopt;
        const auto slash = exe.find_last_of('/');
        const std::string_view file = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
        if (file.empty()) return std::nullopt;
        if (!is_wine_loader(file)) return std::string(file);
        return listed_process_name(fs::path(exe), text("cmdline", 4096, '\0'));
    }

    // The kernel's short name of the process.
    std::string short_name() { return text("comm", 64, '\n'); }

    // The executable's file name: from the exe link when it can be read (our own
    // processes), else the kernel's short name.
    std::string name() {
        auto name = program_name();
        return name ? std::move(*name) : short_name();
    }

private:
    static constexpr std::size_t kLongestFile = sizeof("cmdline");

    const char* file(std::string_view which) {
        std::copy_n(which.data(), which.size(), name_ + file_at_);
        name_[file_at_ + which.size()] = '\0';
        return name_;
    }

    int folder_;
    char name_[64] = {};
    std::size_t file_at_ = 0;
};

// The files of process `pid`, for a single look.
ProcessFiles files_of(std::uint32_t pid) {
    char folder[32] = "/proc/";
    const auto [end, ec] = std::to_chars(folder + 6, std::end(folder), pid);
    return ProcessFiles(AT_FDCWD, std::string_view(folder, static_cast<std::size_t>(end - folder)));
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

std::uint32_t this_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::string process_file_name(std::uint32_t pid) {
    return files_of(pid).name();
}

std::optional<fs::path> process_image_path(std::uint32_t pid) {
    std::array<char, PATH_MAX> link;
    const std::string_view exe = files_of(pid).image(link);
    if (exe.empty()) return std::nullopt;
    return fs::path(exe);
}

LinuxProcesses::LinuxProcesses(std::shared_ptr<const Environment> environment)
    : environment_(std::move(environment)) {}

std::vector<ProcessEntry> LinuxProcesses::list() {
    std::vector<ProcessEntry> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(short_names_mutex_);
    std::unordered_map<std::uint32_t, ShortName> seen;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view folder = entry->d_name;
        const auto pid = pid_of(folder);
        if (!pid) continue;
        std::string name;
        if (const auto kept = short_names_.find(*pid);
            kept != short_names_.end() && now - kept->second.read < kShortNameKept) {
            name = kept->second.name;
            seen.emplace(*pid, std::move(kept->second));
        } else {
            ProcessFiles files(::dirfd(proc), folder);
            if (auto program = files.program_name()) {
                name = std::move(*program);
            } else {
                name = files.short_name();
                seen.emplace(*pid, ShortName{name, now});
            }
        }
        if (!name.empty()) out.push_back({*pid, std::move(name)});
    }
    ::closedir(proc);
    // Only processes still running keep theirs.
    short_names_ = std::move(seen);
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
    child.folder_fd = start.folder_fd;
    child.program_fd = start.program_fd;
    const auto started = start_child(child);
    if (!started) return tl::unexpected(started.error());
    const pid_t pid = *started;

    // A small thread collects the child's exit. When none can be made (the system is out
    // of threads), the program still started: the child is collected when this process ends.
    try {
        named_thread("reaper", [pid] {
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
