/*
 * Stands in for process control in memory, so no real process is looked up or signalled. Handles
 * from open share the control's mutex and write terminations back into its record, where
 * terminated reads them. The sets of refused and stuck ids steer what open and wait_ended answer.
 */
#include "platform/process_control.h"

namespace corvanel::platform {

class FakeProcessHandle final : public ProcessHandle {
public:
    FakeProcessHandle(FakeProcessControl& owner, std::uint32_t pid) : owner_(owner), pid_(pid) {}
    void terminate() override {
        std::lock_guard lock(owner_.mutex_);
        owner_.terminated_.push_back(pid_);
    }
    bool wait_ended(std::chrono::milliseconds) override {
        std::lock_guard lock(owner_.mutex_);
        // Answers at once without using the limit, and doesn't need terminate first: each id not
        // marked stuck counts as ended.
        return !owner_.stuck_.count(pid_);
    }

private:
    // A plain reference, so the control must outlive its handles.
    FakeProcessControl& owner_;
    std::uint32_t pid_;
};

std::optional<std::filesystem::path> FakeProcessControl::image_path(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(pid);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

tl::expected<std::unique_ptr<ProcessHandle>, std::string> FakeProcessControl::open(std::uint32_t pid,
                                                                                    const std::string&) {
    std::lock_guard lock(mutex_);
    if (refuse_.count(pid)) return tl::unexpected(std::string("Operation not permitted"));
    // Neither the name nor a set image is checked; only a refused id fails.
    return std::make_unique<FakeProcessHandle>(*this, pid);
}

void FakeProcessControl::set_image(std::uint32_t pid, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    images_[pid] = std::move(path);
}

void FakeProcessControl::refuse_open(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    refuse_.insert(pid);
}

void FakeProcessControl::never_ends(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    stuck_.insert(pid);
}

std::vector<std::uint32_t> FakeProcessControl::terminated() const {
    std::lock_guard lock(mutex_);
    // A copy in call order; an id terminated twice appears twice.
    return terminated_;
}

}  // namespace corvanel::platform
