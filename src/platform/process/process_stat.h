#pragma once

// What the system says of a running process: whether it runs, the processor time it has had
// and the address space it maps, read from /proc/<pid>/stat. The helper link reads it to tell
// a helper that was drawing when its deadline came from one that was stopped or never got a
// processor, and to end a helper that has grown past its bound.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::platform {

struct ProcessStat {
    // The state letter: 'R' running, 'S' sleeping, 'D' waiting on a device, 'T' stopped by a
    // signal, 't' stopped by a debugger, 'Z' ended and not reaped, among others.
    char state = '?';
    // User and system time of all its threads.
    std::chrono::nanoseconds cpu{0};
    // The bytes of address space it maps.
    std::uint64_t address_space = 0;

    bool stopped() const { return state == 'T' || state == 't'; }
};

// Process `pid`'s state, time and address space; none when it is gone or can't be read.
std::optional<ProcessStat> process_stat(pid_t pid);

// A small file of /proc (a stat or statm line), read in one go; none when it can't be read.
std::optional<std::string> read_proc_line(const std::string& path);

// One /proc/<pid>/stat line read, with `ticks_per_second` clock ticks a second; none when it
// isn't one. The program's name, in brackets, may hold spaces and brackets of its own.
std::optional<ProcessStat> parse_process_stat(std::string_view line, long ticks_per_second);

}  // namespace corvanel::platform
