#pragma once

// The requests to quit that reach a program from outside: SIGINT, SIGTERM and SIGHUP (the
// terminal or the session that ran it went away). The signal handler only notes them; a
// thread waits for them and takes the program's quit path.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace corvanel::platform {

class QuitSignals {
public:
    virtual ~QuitSignals() = default;
    // Blocks until a request to quit arrives (one that arrived earlier counts) and gives
    // its name, such as "SIGTERM". Each request is given once.
    virtual std::string wait() = 0;
    // The same, for at most `limit`: none when no request came in time.
    virtual std::optional<std::string> wait_for(std::chrono::milliseconds limit) = 0;
};

// Takes SIGINT, SIGTERM and SIGHUP for the whole process: a handler that may run on any thread,
// however early, and only notes the request for wait(). Requests that come before anyone
// waits are kept. Call it as early as the program can; later calls share the same
// requests. A SIGHUP that the program was started with ignored (nohup) stays ignored.
tl::expected<std::unique_ptr<QuitSignals>, std::string> take_quit_signals();

// A request a test makes.
class ManualQuitSignals final : public QuitSignals {
public:
    void request(std::string name = "SIGTERM") {
        {
            std::lock_guard lock(mutex_);
            names_.push_back(std::move(name));
        }
        wake_.notify_all();
    }
    std::string wait() override {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !names_.empty(); });
        return take();
    }
    std::optional<std::string> wait_for(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, limit, [&] { return !names_.empty(); })) return std::nullopt;
        return take();
    }

private:
    std::string take() {
        std::string name = std::move(names_.front());
        names_.pop_front();
        return name;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> names_;
};

}  // namespace corvanel::platform
