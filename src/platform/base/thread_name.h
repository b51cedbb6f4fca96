#pragma once

// The name a thread shows in the process's thread list (/proc/<pid>/task/*/comm, ps, gdb), and
// how many processors threads may run on.

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace corvanel::platform {

// Names the calling thread; a name longer than 15 bytes is cut there.
void name_this_thread(const std::string& name);

// How many processors the calling thread may run on (its affinity, which `taskset` sets and the
// threads it starts inherit), at least 1.
std::size_t usable_processors();

// Starts a thread called `name` that runs `work`.
template <typename F>
std::thread named_thread(std::string name, F work) {
    return std::thread([name = std::move(name), work = std::move(work)]() mutable {
        name_this_thread(name);
        work();
    });
}

}  // namespace corvanel::platform
