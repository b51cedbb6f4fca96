// The statistics reader over fixture /proc and /sys trees.
#include "platform/base/system_stats.h"

#include <gtest/gtest.h>

#include <set>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two heading lines that stand above the interface rows in /proc/net/dev; the tests put them
// before their rows so that the reader has to get past them.
constexpr std::string_view kNetHeading =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Builds one interface row. The received bytes are the first number after the colon and the sent
// bytes the ninth; the 10 and 20 are packet counts, there to show up a reader that takes the wrong
// column.
std::string net_line(std::string_view name, std::uint64_t received, std::uint64_t sent) {
    return std::string(name) + ": " + std::to_string(received) + " 10 0 0 0 0 0 0 " + std::to_string(sent) +
           " 20 0 0 0 0 0 0\n";
}

// A root directory that stands in for the system's own. Calling put again on the same path between
// two samples is how a test moves a counter on.
struct Tree {
    testing::TempDir root{"corvanel-stats"};
    void put(const std::string& rel, std::string_view text) const { testing::write_file(root / rel, text); }
};

TEST(SystemStats, FiguresFromTwoReadings) {
    Tree tree;
    tree.put("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n");
    // Memory in use is worked out from MemAvailable: (16000000 - 4000000) / 16000000 is 75 %.
    // Going by MemFree would give 93.75.
    tree.put("proc/meminfo",
             "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n");
    // The clocks are in kHz and the reading is their mean in GHz: 2.0 and 3.0 give 2.5.
    tree.put("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2000000\n");
    tree.put("sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3000000\n");
    // This directory's name starts with "cpu" too but holds no clock, so it must not disturb the
    // mean.
    tree.put("sys/devices/system/cpu/cpuidle/current_driver", "intel_idle\n");
    tree.put("sys/class/powercap/intel-rapl:0/energy_uj", "1000000\n");
    // A connector's entry sits beside its card and has no device directory; the graphics figures
    // have to come from card0.
    tree.put("sys/class/drm/card0-DP-1/status", "connected\n");
    tree.put("sys/class/drm/card0/device/uevent", "DRIVER=amdgpu\nPCI_CLASS=30000\n");
    tree.put("sys/class/drm/card0/device/gpu_busy_percent", "37\n");
    // Bytes are given as decimal gigabytes, so 2147483648 reads as 2.147483648 and not 2.
    tree.put("sys/class/drm/card0/device/mem_info_vram_used", "2147483648\n");
    // The asterisk marks the level in use, so 1800 is expected although a higher level follows it.
    tree.put("sys/class/drm/card0/device/pp_dpm_sclk", "0: 500Mhz\n1: 1800Mhz *\n2: 2400Mhz\n");
    tree.put("sys/class/drm/card0/device/pp_dpm_mclk", "0: 96Mhz\n1: 1000Mhz *\n");
    // Thousandths of a degree: 54000 is 54 degrees.
    tree.put("sys/class/drm/card0/device/hwmon/hwmon3/temp1_input", "54000\n");
    tree.put("proc/net/dev", std::string(kNetHeading) + net_line("lo", 5000, 5000) +
                                 net_line("eth0", 1000, 2000) + net_line("wlan0", 500, 700));

    LinuxSystemStats stats(tree.root.path());
    // The caller passes the time in, so the two seconds between the readings are exact and the
    // test needs no sleep.
    const Clock::MonotonicPoint t0{100s};
    const SystemReading first = stats.sample(t0);
    // Shares and rates need a second reading.
    EXPECT_FALSE(first.cpu);
    EXPECT_FALSE(first.cpu_power);
    EXPECT_FALSE(first.network_in);
    EXPECT_FALSE(first.network_out);
    EXPECT_EQ(first.memory, 75.0);
    EXPECT_EQ(first.cpu_clock, 2.5);
    EXPECT_EQ(first.gpu, 37.0);
    EXPECT_EQ(first.vram, 2.147483648);
    EXPECT_EQ(first.gpu_clock, 1800.0);
    EXPECT_EQ(first.gpu_memory_clock, 1000.0);
    EXPECT_EQ(first.gpu_temperature, 54.0);

    tree.put("proc/stat", "cpu  250 0 150 1000 100 0 0 0 0 0\n");
    tree.put("sys/class/powercap/intel-rapl:0/energy_uj", "31000000\n");
    // lo never counts; an interface that came up since adds nothing yet.
    tree.put("proc/net/dev", std::string(kNetHeading) + net_line("lo", 9000000, 9000000) +
                                 net_line("eth0", 5000, 2600) + net_line("wlan0", 1500, 700) +
                                 net_line("usb0", 7777777, 7777777));
    // This has to be the same object as before, since it holds the counters of the first reading.
    const SystemReading second = stats.sample(t0 + 2s);
    EXPECT_EQ(second.cpu, 40.0);        // 200 busy of 500 jiffies
    EXPECT_EQ(second.cpu_power, 15.0);  // 30 J in 2 s
    // eth0 took in 4000 bytes more and wlan0 1000, so 5000 over 2 s; sent, it is 600 and 0, so 300
    // a second.
    EXPECT_EQ(second.network_in, 2500.0);
    EXPECT_EQ(second.network_out, 300.0);
}

TEST(SystemStats, CountersThatWrapOrRestart) {
    Tree tree;
    tree.put("sys/class/powercap/intel-rapl:0/energy_uj", "900000\n");
    // The counter's range is what lets the drop from 900000 to 100000 be counted as a wrap.
    tree.put("sys/class/powercap/intel-rapl:0/max_energy_range_uj", "1000000\n");
    tree.put("proc/net/dev", std::string(kNetHeading) + net_line("eth0", 1000, 1000));
    LinuxSystemStats stats(tree.root.path());
    // Only sets the starting counters; its figures aren't looked at.
    stats.sample(Clock::MonotonicPoint{10s});
    tree.put("sys/class/powercap/intel-rapl:0/energy_uj", "100000\n");
    // Received falls and sent rises on the same interface: each direction is judged by itself, so
    // the fall doesn't cost the other its rate.
    tree.put("proc/net/dev", std::string(kNetHeading) + net_line("eth0", 10, 5000));
    const SystemReading reading = stats.sample(Clock::MonotonicPoint{11s});
    EXPECT_EQ(reading.cpu_power, 0.2);   // 100000 to the wrap and 100000 after it
    EXPECT_EQ(reading.network_in, 0.0);  // counters that went back count nothing
    EXPECT_EQ(reading.network_out, 4000.0);
}

TEST(SystemStats, MissingSourcesAreAbsent) {
    Tree tree;
    tree.put("proc/stat", "cpu  garbage\n");
    // A total of zero must give no figure rather than a division by zero.
    tree.put("proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
    tree.put("sys/class/drm/card1/device/uevent", "DRIVER=nouveau\n");
    LinuxSystemStats stats(tree.root.path());
    // Shares and rates are absent from a first reading anyway; only the second shows that these
    // sources give none.
    for (int i = 0; i < 2; ++i) {
        const SystemReading reading = stats.sample(Clock::MonotonicPoint{std::chrono::seconds(i)});
        const std::vector<std::optional<double>> all = {
            reading.cpu,  reading.cpu_clock,       reading.cpu_power,  reading.memory,
            reading.gpu,  reading.gpu_temperature, reading.gpu_clock,  reading.gpu_memory_clock,
            reading.vram, reading.network_in,      reading.network_out};
        for (std::size_t k = 0; k < all.size(); ++k) EXPECT_FALSE(all[k]) << k;
    }
    // The tree has no mount table at all, which gives an empty list.
    EXPECT_TRUE(stats.drives().empty());
}

TEST(SystemStats, IntelGraphicsGiveTheirClockOnly) {
    Tree tree;
    tree.put("sys/class/drm/card0/device/uevent", "DRIVER=i915\n");
    // This file lies in the card's own directory, not under device, and is in MHz already.
    tree.put("sys/class/drm/card0/gt_act_freq_mhz", "1250\n");
    LinuxSystemStats stats(tree.root.path());
    const SystemReading reading = stats.sample(Clock::MonotonicPoint{});
    EXPECT_EQ(reading.gpu_clock, 1250.0);
    EXPECT_FALSE(reading.gpu);
    EXPECT_FALSE(reading.vram);
    EXPECT_FALSE(reading.gpu_temperature);
}

TEST(SystemStats, LocalDrivesFromTheMountTable) {
    Tree tree;
    // Just three rows are whole mounts of a local drive: /, /home and the USB stick. The others
    // are kernel or memory file systems, a loop image, a network share, a disc, or a part of a
    // drive mounted elsewhere (/srv, /photos). The /photos row comes before the stick's whole
    // mount, so taking the first row of a device would be wrong. \040 is a space in octal.
    tree.put("proc/self/mountinfo",
             "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
             "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
             "24 22 259:3 / /home rw shared:2 - btrfs /dev/nvme0n1p3 rw\n"
             "25 22 259:3 /srv /mnt/srv\\040data rw - btrfs /dev/nvme0n1p3 rw\n"
             "26 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
             "27 22 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
             "28 22 8:17 /photos /mnt/photos rw - vfat /dev/sdb1 rw\n"
             "29 22 8:17 / /media/me/USB\\040STICK rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
             "30 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
             "31 22 0:30 / /tmp rw - tmpfs tmpfs rw\n");
    tree.put("dev/sdb1", "");
    fs::create_directories(tree.root / "dev/disk/by-label");
    // The link leads back to dev/sdb1 inside the tree, which ties the label to the device. Its
    // name writes the space as \x20, unlike the mount table's \040.
    fs::create_symlink("../../sdb1", tree.root / "dev/disk/by-label/USB\\x20STICK");

    std::set<std::string> asked;
    // Takes the place of the real question for free space and notes which mounts are asked about,
    // by their path in the table, without the tree's root.
    LinuxSystemStats stats(tree.root.path(), [&](const fs::path& mount) -> std::optional<SpaceFigures> {
        asked.insert(mount.string());
        if (mount == "/home") return std::nullopt;  // can't be asked: left out
        // The free space depends on the path's length, so "/" gives 1000 and a mix-up between
        // mounts would show.
        return SpaceFigures{mount.string().size() * 1000, 1'000'000};
    });
    const auto drives = stats.drives();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].mount_point, "/");
    EXPECT_EQ(drives[0].label, "");
    EXPECT_EQ(drives[0].free, 1000u);
    EXPECT_EQ(drives[0].total, 1'000'000u);
    // The USB stick is listed once, at its whole mount, with its label.
    EXPECT_EQ(drives[1].mount_point, "/media/me/USB STICK");
    EXPECT_EQ(drives[1].label, "USB STICK");
    // The rows left out were never asked about, so a network share that hangs couldn't hold up the
    // list. /home was asked and dropped for want of an answer.
    EXPECT_EQ(asked, (std::set<std::string>{"/", "/home", "/media/me/USB STICK"}));
}

}  // namespace
}  // namespace corvanel::platform
