#pragma once

// The requests to quit that reach a program without a window: SIGINT and SIGTERM. They are
// taken as events that a thread waits for, never handled inside a signal handler.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>

namespace corvanel::platform {

class QuitSignals {
public:
    virtual ~QuitSignals() = default;
    // Blocks until a request to quit arrives (one that arrived earlier counts) and gives
    // its name, such as "SIGTERM".
    virtual std::string wait() = 0;
};

// Blocks SIGINT and SIGTERM for the calling thread, and so for every thread it starts
// afterwards, and takes them through a signalfd. Call it before any thread is started.
tl::expected<std::unique_ptr<QuitSignals>, std::string> take_quit_signals();

// A request a test makes.
class ManualQuitSignals final : public QuitSignals {
public:
    void request(std::string name = "SIGTERM") {
        {
            std::lock_guard lock(mutex_);
            name_ = std::move(name);
        }
        wake_.notify_all();
    }
    std::string wait() override {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !name_.empty(); });
        return name_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string name_;
};

}  // namespace corvanel::platform
