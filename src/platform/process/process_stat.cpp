/*
 * Takes a process's state, processor time and address space from its stat line in /proc.
 * process_stat reads the line through read_proc_line and hands it to parse_process_stat with the
 * system's tick rate. A failure at either step comes back as an empty optional, so no half-filled
 * result gets out.
 */
#include "platform/process/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/base/files.h"

namespace corvanel::platform {

std::optional<ProcessStat> parse_process_stat(std::string_view line, long ticks_per_second) {
    // "pid (name) state ppid ...": the name ends at the last closing bracket.
    const auto name_end = line.rfind(')');
    // A rate of zero or less is turned away here because the time per tick is later divided by it.
    if (name_end == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
    std::string_view rest = line.substr(name_end + 1);
    // The fields after the name, from the state on: utime and stime are the 12th and 13th,
    // vsize the 21st.
    constexpr std::size_t kState = 0, kUserTime = 11, kSystemTime = 12, kAddressSpace = 20;
    std::array<std::string_view, kAddressSpace + 1> fields{};
    std::size_t count = 0;
    while (count < fields.size()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // With no space left, find gives npos, which min cuts to the rest's length, so a last
        // field without a trailing space is still taken whole.
        const auto end = std::min(rest.find(' '), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (fields[kState].size() != 1) return std::nullopt;
    const auto number = [&](std::size_t at) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto field = fields[at];
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        // The digits must fill the whole field: "12x", "-1" and a value past 64 bits all give
        // none.
        if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
        return value;
    };
    const auto user = number(kUserTime);
    const auto system = number(kSystemTime);
    const auto address_space = number(kAddressSpace);
    if (!user || !system || !address_space) return std::nullopt;
    const std::uint64_t ticks = *user + *system;
    ProcessStat stat;
    stat.state = fields[kState][0];
    stat.address_space = *address_space;
    // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks come to 2.5 s.
    const auto per_tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / ticks_per_second;
    stat.cpu = per_tick * static_cast<std::int64_t>(ticks);
    return stat;
}

std::optional<std::string> read_proc_line(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // Well under a kilobyte; the system gives it in one read.
    std::array<char, 1024> line{};
    ssize_t got = -1;
    // A signal can interrupt the read before any data arrives; only that error is tried again.
    do {
        got = ::read(file.get(), line.data(), line.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    return std::string(line.data(), static_cast<std::size_t>(got));
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    // Asked once and kept for later calls; sysconf's -1 on failure makes the parser give none.
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const auto line = read_proc_line("/proc/" + std::to_string(pid) + "/stat");
    if (!line) return std::nullopt;
    return parse_process_stat(*line, ticks_per_second);
}

}  // namespace corvanel::platform
