#pragma once

// A thread of its own for commands whose work may wait on something outside the program
// (the keyring, the X server): it runs their jobs one at a time, in the order they came,
// while the loop goes on. Started with the first job, it lives as long as the process.

#include <functional>
#include <mutex>
#include <string>

#include "base/channel.h"

namespace corvanel::commands {

class JobThread {
public:
    // `name`: the thread's name (at most 15 bytes); `broke_down`: the log line for a job
    // that ends on an unexpected error; the thread goes on with the next.
    JobThread(std::string name, std::string broke_down) : name_(std::move(name)), broke_down_(std::move(broke_down)) {}

    void post(std::function<void()> job);

private:
    std::string name_;
    std::string broke_down_;
    std::once_flag started_;
    base::Sender<std::function<void()>> jobs_;
};

}  // namespace corvanel::commands
