#pragma once

// A file system for the key loads (render/key_loads.h) whose reads of paths in a folder named
// `hanging` never return until the test lets them, as on a mount that stopped answering: the
// stamp of such a file is had, its read hangs. Every other path is read from the disk. Counts
// the reads of each path. `Installed` puts key loads on it in place of the process's own for
// as long as it lives, and lets every hanging read go before it goes.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/read_file.h"
#include "render/key_loads.h"

namespace corvanel::testing {

class HangingFiles : public std::enable_shared_from_this<HangingFiles> {
public:
    static bool hangs(const std::filesystem::path& path) { return path.parent_path().filename() == "hanging"; }

    // The key loads' settings reading through this file system.
    render::KeyLoads::Settings settings() {
        render::KeyLoads::Settings settings = render::KeyLoads::program_settings();
        settings.read = [self = shared_from_this()](const std::filesystem::path& path, std::uint64_t max_bytes) {
            return self->read(path, max_bytes);
        };
        return settings;
    }

    tl::expected<std::vector<std::uint8_t>, std::string> read(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
        {
            std::unique_lock lock(mutex_);
            ++reads_[path.string()];
            changed_.notify_all();
            if (hangs(path)) {
                ++hanging_;
                changed_.wait(lock, [&] { return answering_; });
                --hanging_;
            }
        }
        return platform::read_regular_file(path, max_bytes);
    }

    // The hanging folder answers from now on.
    void answer() {
        std::lock_guard lock(mutex_);
        answering_ = true;
        changed_.notify_all();
    }
    // It stops answering again.
    void hang() {
        std::lock_guard lock(mutex_);
        answering_ = false;
    }

    int reads(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        const auto found = reads_.find(path.string());
        return found == reads_.end() ? 0 : found->second;
    }
    int hanging() const {
        std::lock_guard lock(mutex_);
        return hanging_;
    }
    // Waits (a few real seconds at most) until `count` reads hang.
    bool wait_for_hanging(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_ >= count; });
    }

    // Key loads on a file system of this kind, the process's own while it lives.
    struct Installed {
        explicit Installed(std::chrono::nanoseconds stuck_after = std::chrono::milliseconds(500),
                           std::size_t most_stuck_per_asker = 4)
            : files(std::make_shared<HangingFiles>()) {
            auto s = files->settings();
            s.stuck_after = stuck_after;
            s.most_stuck_per_asker = most_stuck_per_asker;
            loads = std::make_shared<render::KeyLoads>(std::move(s));
            render::install_key_loads(loads);
        }
        ~Installed() {
            files->answer();
            render::install_key_loads(nullptr);
        }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

        std::shared_ptr<HangingFiles> files;
        std::shared_ptr<render::KeyLoads> loads;
    };

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, int> reads_;
    int hanging_ = 0;
    bool answering_ = false;
};

}  // namespace corvanel::testing
