#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/files.h"
#include "platform/process/process_control.h"
#include "platform/process/processes.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int fd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

class PidfdHandle final : public ProcessHandle {
public:
    PidfdHandle(UniqueFd fd, std::uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
    bool terminate() override { return pidfd_send_signal(fd_.get(), SIGKILL) == 0 || errno != EPERM; }
    bool ask_to_end() override { return pidfd_send_signal(fd_.get(), SIGTERM) == 0 || errno != EPERM; }
    bool runs_as_this_user() override {
        // The owner of a process's /proc folder is the process's real user.
        struct stat info {};
        const std::string folder = "/proc/" + std::to_string(pid_);
        return ::stat(folder.c_str(), &info) == 0 && info.st_uid == ::getuid();
    }
    bool wait_ended(std::chrono::milliseconds limit) override {
        pollfd p{fd_.get(), POLLIN, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

private:
    UniqueFd fd_;
    std::uint32_t pid_;
};

class LinuxProcessControl final : public ProcessControl {
public:
    std::optional<fs::path> image_path(std::uint32_t pid) override { return process_image_path(pid); }

    std::unique_ptr<ProcessHandle> open(std::uint32_t pid, const std::string& name) override {
        // A process descriptor is close-on-exec from the start.
        UniqueFd fd(pidfd_open(static_cast<pid_t>(pid)));
        if (!fd) return nullptr;
        // The id was read from the process list before the descriptor was taken: make sure
        // it still names the same program, now that the descriptor holds it.
        if (process_file_name(pid) != name) return nullptr;
        return std::make_unique<PidfdHandle>(std::move(fd), pid);
    }

    bool is_program(const fs::path& path) override { return is_executable_file(path); }
};

}  // namespace

std::shared_ptr<ProcessControl> make_linux_process_control() {
    return std::make_shared<LinuxProcessControl>();
}

}  // namespace corvanel::platform
