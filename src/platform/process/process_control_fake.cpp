/*
 * Simulates processes in memory, answering from sets and maps of ids instead of asking the system.
 * A test fills them through the setters, the code under test opens handles and signals through
 * them, and the test reads back which ids were signalled. A handle looks up its answers in the
 * control that opened it, under that control's mutex, so the control must outlive it.
 */
#include "platform/process/process_control.h"

namespace corvanel::platform {

class FakeProcessHandle final : public ProcessHandle {
public:
    FakeProcessHandle(FakeProcessControl& owner, std::uint32_t pid) : owner_(owner), pid_(pid) {}
    bool terminate() override {
        std::lock_guard lock(owner_.mutex_);
        // A refused call leaves no record, so terminated() lists only calls that succeeded,
        // repeats included.
        if (owner_.refuse_.count(pid_)) return false;
        owner_.terminated_.push_back(pid_);
        return true;
    }
    bool ask_to_end() override {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.refuse_.count(pid_)) return false;
        owner_.asked_.push_back(pid_);
        return true;
    }
    bool runs_as_this_user() override {
        std::lock_guard lock(owner_.mutex_);
        return !owner_.other_user_.count(pid_);
    }
    bool wait_ended(std::chrono::milliseconds) override {
        std::lock_guard lock(owner_.mutex_);
        // The limit is ignored and nothing sleeps: a process not marked with never_ends counts as
        // ended even if nobody signalled it.
        return !owner_.stuck_.count(pid_);
    }

private:
    FakeProcessControl& owner_;
    std::uint32_t pid_;
};

std::optional<std::filesystem::path> FakeProcessControl::image_path(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(pid);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<ProcessHandle> FakeProcessControl::open(std::uint32_t pid, const std::string&) {
    std::lock_guard lock(mutex_);
    // Checked only here, so marking a process ended later doesn't affect a handle already open.
    if (ended_.count(pid)) return nullptr;
    return std::make_unique<FakeProcessHandle>(*this, pid);
}

bool FakeProcessControl::is_program(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return programs_.count(path) > 0;
}

void FakeProcessControl::add_program(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    programs_.insert(std::move(path));
}

void FakeProcessControl::ended(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    ended_.insert(pid);
}

void FakeProcessControl::set_image(std::uint32_t pid, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    images_[pid] = std::move(path);
}

void FakeProcessControl::refuse_close(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    refuse_.insert(pid);
}

void FakeProcessControl::never_ends(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    stuck_.insert(pid);
}

void FakeProcessControl::other_user(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    other_user_.insert(pid);
}

std::vector<std::uint32_t> FakeProcessControl::asked_to_end() const {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so later requests don't change the caller's list.
    return asked_;
}

std::vector<std::uint32_t> FakeProcessControl::terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

}  // namespace corvanel::platform
