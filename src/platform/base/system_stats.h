#pragma once

// System statistics for the live keys, read from /proc and /sys under a root folder that
// tests point at fixture trees. Rates and shares come from the difference between two
// readings, so the first reading of a counter gives nothing yet; a source the computer
// doesn't have (no RAPL meter, no amdgpu or i915 card) gives nothing on every reading.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"

namespace corvanel::platform {

struct SystemReading {
    std::optional<double> cpu;               // percent busy, at most 100
    std::optional<double> cpu_clock;         // GHz, the mean of the cores' current clocks
    std::optional<double> cpu_power;         // W, processor package 0
    std::optional<double> memory;            // percent in use
    std::optional<double> gpu;               // percent busy, at most 100
    std::optional<double> gpu_temperature;   // °C
    std::optional<double> gpu_clock;         // MHz
    std::optional<double> gpu_memory_clock;  // MHz
    std::optional<double> vram;              // GB (10^9 bytes) of video memory in use
    std::optional<double> network_in;        // bytes per second received, loopback left out
    std::optional<double> network_out;       // bytes per second sent
};

// One local drive: a mounted block-device file system, listed once however often it is
// bind-mounted.
struct MountSpace {
    std::string mount_point;
    std::string label;        // the file system's label; empty when it has none
    std::uint64_t free = 0;   // bytes free for this user
    std::uint64_t total = 0;  // bytes
};

class SystemStats {
public:
    virtual ~SystemStats() = default;
    // One reading; `now` measures the time since the last one for the rates.
    virtual SystemReading sample(Clock::MonotonicPoint now) = 0;
    virtual std::vector<MountSpace> drives() = 0;
};

// Fixed drives and no readings, for tests.
class FakeSystemStats final : public SystemStats {
public:
    std::vector<MountSpace> drive_list;
    SystemReading sample(Clock::MonotonicPoint) override { return {}; }
    std::vector<MountSpace> drives() override { return drive_list; }
};

// Free and total bytes of the file system mounted at a folder; none when it can't be asked.
struct SpaceFigures {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};
using SpaceQuery = std::function<std::optional<SpaceFigures>(const std::filesystem::path& mount_point)>;

// statvfs of the mount point.
std::optional<SpaceFigures> statvfs_space(const std::filesystem::path& mount_point);

class LinuxSystemStats final : public SystemStats {
public:
    explicit LinuxSystemStats(std::filesystem::path root = "/", SpaceQuery space = statvfs_space);

    SystemReading sample(Clock::MonotonicPoint now) override;
    std::vector<MountSpace> drives() override;

private:
    struct CpuTimes {
        std::uint64_t total = 0;
        std::uint64_t idle = 0;
    };
    struct NetTotals {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };
    struct Gpu {
        std::filesystem::path card;  // /sys/class/drm/cardN
        bool amdgpu = false;         // else i915
    };

    std::optional<double> read_cpu();
    std::optional<double> read_cpu_clock();
    std::optional<double> read_cpu_power(double seconds);
    std::optional<double> read_memory();
    void read_gpu(SystemReading& reading);
    void read_network(SystemReading& reading, double seconds);

    std::filesystem::path root_;
    SpaceQuery space_;
    std::optional<Clock::MonotonicPoint> last_time_;
    std::optional<CpuTimes> last_cpu_;
    std::optional<std::uint64_t> last_energy_;
    std::optional<std::map<std::string, NetTotals>> last_net_;
    std::optional<std::optional<Gpu>> gpu_;  // chosen on the first reading
};

}  // namespace corvanel::platform
