#pragma once

// The name a thread shows in the process's thread list (/proc/<pid>/task/*/comm, ps, gdb).

#include <string>
#include <thread>
#include <utility>

namespace corvanel::platform {

// Names the calling thread; a name longer than 15 bytes is cut there.
void name_this_thread(const std::string& name);

// Starts a thread called `name` that runs `work`.
template <typename F>
std::thread named_thread(std::string name, F work) {
    return std::thread([name = std::move(name), work = std::move(work)]() mutable {
        name_this_thread(name);
        work();
    });
}

}  // namespace corvanel::platform
