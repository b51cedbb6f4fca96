/*
 * Hands out watches that watch nothing: the maker ignores its folders and files each callback in a
 * registry under a fresh id, and a report runs the callbacks filed there at that moment.
 * Destroying a watch takes its entry out again. The maker and its watches share ownership of the
 * registry and the completeness flag, so both may outlive the object they came from.
 */
#include <algorithm>

#include "platform/base/folder_watch.h"

namespace corvanel::platform {

namespace {

class FakeWatch final : public FolderWatch {
public:
    FakeWatch(std::shared_ptr<void> registry, std::function<void()> end, std::shared_ptr<std::atomic<bool>> complete)
        : registry_(std::move(registry)), end_(std::move(end)), complete_(std::move(complete)) {}
    ~FakeWatch() override { end_(); }
    bool complete(std::size_t) const override { return complete_->load(); }

private:
    std::shared_ptr<void> registry_;
    std::function<void()> end_;
    std::shared_ptr<std::atomic<bool>> complete_;
};

}  // namespace

FolderWatchMaker FakeFolderWatches::maker() {
    return [registry = registry_, complete = complete_](std::vector<WatchedFolder>,
                                                        FolderWatch::Changed changed) -> std::unique_ptr<FolderWatch> {
        std::size_t id = 0;
        {
            std::lock_guard lock(registry->mutex);
            id = registry->next++;
            registry->live.emplace_back(id, std::move(changed));
        }
        auto end = [registry, id] {
            std::lock_guard lock(registry->mutex);
            std::erase_if(registry->live, [&](const auto& entry) { return entry.first == id; });
        };
        return std::make_unique<FakeWatch>(registry, std::move(end), complete);
    };
}

void FakeFolderWatches::report(std::size_t folder) {
    std::vector<FolderWatch::Changed> callbacks;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& entry : registry_->live) callbacks.push_back(entry.second);
    }
    // Called with the mutex released: a callback that makes or destroys a watch locks it again,
    // which would deadlock if this thread still held it.
    for (const auto& changed : callbacks) changed(folder);
}

std::size_t FakeFolderWatches::alive() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->live.size();
}

}  // namespace corvanel::platform
