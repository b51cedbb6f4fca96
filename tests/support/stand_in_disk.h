#pragma once

// A disk for the file writer that records what it was asked, holds writes and fails files.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/file_writer.h"

namespace corvanel::testing {

// A disk that records what it was asked, in order, holds each write until let through when
// asked to, and fails the files it is told to.
class StandInDisk final : public platform::DiskWrites {
public:
    platform::WriteOutcome replace(const std::filesystem::path& target, std::string_view bytes,
                                   const platform::BeforeReplace& check) override {
        arrive(target.filename().string() + "=" + std::string(bytes));
        if (check) {
            if (auto go_on = check(); !go_on) return go_on;
        }
        return outcome(target);
    }
    platform::WriteOutcome remove(const std::filesystem::path& target) override {
        arrive("-" + target.filename().string());
        return outcome(target);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void let_through() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    void fail(std::string file) {
        std::lock_guard lock(mutex_);
        failing_.push_back(std::move(file));
    }
    // Waits until `count` writes have reached the disk.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void arrive(std::string what) {
        std::unique_lock lock(mutex_);
        seen_.push_back(std::move(what));
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }
    platform::WriteOutcome outcome(const std::filesystem::path& target) {
        std::lock_guard lock(mutex_);
        if (std::find(failing_.begin(), failing_.end(), target.filename().string()) != failing_.end())
            return tl::unexpected("Couldn't save " + target.string() + ": No space left on device");
        return {};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<std::string> failing_;
    std::vector<std::string> seen_;
};

}  // namespace corvanel::testing
