/*
 * Turns small kernel text files under a root folder into one reading of processor, memory,
 * graphics and network figures, and lists mounted drives with their space and labels. Helpers read
 * a file whole and split it into views; the reading methods pick fields from those and leave a
 * figure unset when its source can't be read. sample() first works out the seconds since the
 * previous call, because power and network rates divide by them. It also replaces the counters
 * kept in the object, so calls on one object must not overlap; drives() keeps nothing between
 * calls.
 */
#include "platform/base/system_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/base/files.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

// The files read here are small kernel files whose size the kernel reports as 0 or one
// page, so they are read to their end rather than to their reported size, up to a cap.
constexpr std::size_t kMaxStatFile = 4 * 1024 * 1024;

std::optional<std::string> read_small(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe with no writer; the fstat
    // check then turns away whatever isn't a regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    std::array<char, 8192> buffer{};
    // The cap is tested before each read, so the text can pass it by up to 8191 bytes; a longer
    // file is cut there, not refused.
    while (out.size() < kMaxStatFile) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
}

// The whole text must be one decimal number once blanks are trimmed from both ends and line feeds
// from the back. "42\n" gives 42; "42 kB", "-1", an empty text and a number past 64 bits give
// nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> read_u64(const fs::path& path) {
    const auto text = read_small(path);
    return text ? parse_u64(*text) : std::nullopt;
}

// The words are views into the caller's text, as are the lines below, so the string that was read
// must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A final line feed adds no empty line, but blank lines between others stay: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        out.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return out;
}

// The entries of a folder whose names start with `prefix`, sorted by name.
std::vector<fs::path> entries_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that can't be opened gives an empty list; an error partway keeps the entries found
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path());
    }
    // The order is that of text, so "card10" comes before "card2".
    std::sort(out.begin(), out.end());
    return out;
}

// The MHz of the line a "pp_dpm_*" file marks current ("1: 1800Mhz *").
std::optional<double> current_dpm_mhz(const fs::path& file) {
    const auto text = read_small(file);
    if (!text) return std::nullopt;
    for (const auto line : lines_of(*text)) {
        if (!line.ends_with('*') && !line.ends_with("* ")) continue;
        const auto words = words_of(line);
        if (words.size() < 2) continue;
        std::string_view figure = words[1];
        // Finds where the unit starts: 4 in "1800Mhz", leaving "1800" to parse. Without a unit it
        // is npos, and substr keeps the whole word.
        const auto unit = figure.find_first_not_of("0123456789");
        if (unit == 0) continue;
        if (const auto mhz = parse_u64(figure.substr(0, unit))) return static_cast<double>(*mhz);
    }
    return std::nullopt;
}

// Drops a figure of exactly 0, so a sensor or clock that reports 0 shows as no reading.
std::optional<double> nonzero(std::optional<double> value) {
    return value && *value != 0 ? value : std::nullopt;
}

// A mount point as mountinfo writes it: space, tab, line feed and backslash as "\ooo".
std::string unescape_octal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto a = text[i + 1], b = text[i + 2], c = text[i + 3];
            // A first digit of at most 3 keeps the value within one byte. "\040" gives 0 * 64 + 4
            // * 8 + 0 = 32, a space; other sequences are copied as they stand.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A label as udev names its link: "\xNN" for bytes that can't stand in a file name.
std::string unescape_hex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            unsigned value = 0;
            const auto* first = text.data() + i + 2;
            auto [ptr, ec] = std::from_chars(first, first + 2, value, 16);
            // Both characters must be hex digits: "\x20" becomes a space, while "\x2g" stops
            // parsing after one digit and is copied unchanged.
            if (ec == std::errc{} && ptr == first + 2) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// File systems on block devices that aren't drives a user keeps files on: read-only
// package images and optical discs.
bool is_skipped_type(std::string_view type) {
    return type == "squashfs" || type == "iso9660" || type == "udf" || type == "erofs";
}

}  // namespace

std::optional<SpaceFigures> statvfs_space(const fs::path& mount_point) {
    struct statvfs info {};
    if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
    // The block counts are in f_frsize units, with f_bsize standing in when that is 0. f_bavail
    // leaves out blocks reserved for the superuser.
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return SpaceFigures{static_cast<std::uint64_t>(info.f_bavail) * unit,
                        static_cast<std::uint64_t>(info.f_blocks) * unit};
}

LinuxSystemStats::LinuxSystemStats(fs::path root, SpaceQuery space)
    : root_(std::move(root)), space_(std::move(space)) {}

SystemReading LinuxSystemStats::sample(Clock::MonotonicPoint now) {
    // Zero on the first call, which the power and network readers take as no interval to divide
    // by.
    const double seconds = last_time_ ? std::chrono::duration<double>(now - *last_time_).count() : 0.0;
    last_time_ = now;
    SystemReading reading;
    reading.cpu = read_cpu();
    reading.cpu_clock = read_cpu_clock();
    reading.cpu_power = read_cpu_power(seconds);
    reading.memory = read_memory();
    read_gpu(reading);
    read_network(reading, seconds);
    return reading;
}

std::optional<double> LinuxSystemStats::read_cpu() {
    const auto text = read_small(root_ / "proc/stat");
    if (!text) return std::nullopt;
    const auto lines = lines_of(*text);
    if (lines.empty()) return std::nullopt;
    const auto words = words_of(lines.front());
    if (words.size() < 5 || words[0] != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    CpuTimes now;
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
        const auto value = parse_u64(words[i]);
        if (!value) return std::nullopt;
        now.total += *value;
        // Counts iowait as idle too, so time spent waiting for a disk doesn't show as busy.
        if (i == 4 || i == 5) now.idle += *value;
    }
    const auto last = last_cpu_;
    last_cpu_ = now;
    // A total that hasn't grown would divide by zero, and a counter that fell would wrap the
    // unsigned subtraction. The new counters are already stored, so the next call compares with
    // them.
    if (!last || now.total <= last->total || now.idle < last->idle) return std::nullopt;
    const double total = static_cast<double>(now.total - last->total);
    const double idle = static_cast<double>(std::min(now.idle - last->idle, now.total - last->total));
    // If the total grew by 400 ticks and idle by 300, this gives (400 - 300) / 400 * 100 = 25
    // percent.
    return std::min(100.0, (total - idle) / total * 100.0);
}

std::optional<double> LinuxSystemStats::read_cpu_clock() {
    double sum = 0;
    std::size_t count = 0;
    for (const auto& cpu : entries_starting(root_ / "sys/devices/system/cpu", "cpu")) {
        const auto name = cpu.filename().native();
        // Keeps "cpu0" or "cpu12" and passes over neighbours such as "cpufreq" and "cpuidle".
        if (name.size() <= 3 || name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
        if (const auto khz = read_u64(cpu / "cpufreq/scaling_cur_freq")) {
            sum += static_cast<double>(*khz);
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    // The files hold kHz, so a mean of 3600000 becomes 3.6 GHz; cores without a readable clock
    // aren't in the mean.
    return sum / static_cast<double>(count) / 1e6;
}

std::optional<double> LinuxSystemStats::read_cpu_power(double seconds) {
    const fs::path meter = root_ / "sys/class/powercap/intel-rapl:0";
    const auto energy = read_u64(meter / "energy_uj");
    const auto last = last_energy_;
    // A failed read is stored as well, so the next success only sets a new base. Keeping the older
    // value would divide the energy of the whole gap by just the last interval.
    last_energy_ = energy;
    if (!energy || !last || seconds <= 0) return std::nullopt;
    std::uint64_t used = *energy - *last;
    if (*energy < *last) {
        // The counter wrapped at its range.
        const auto range = read_u64(meter / "max_energy_range_uj");
        if (!range || *range < *last) return std::nullopt;
        // With a range of 1000, a last value of 900 and a new one of 50, this gives 100 + 50 =
        // 150.
        used = (*range - *last) + *energy;
    }
    // Microjoules to watts: 30000000 used over 2 seconds is 15 W.
    return static_cast<double>(used) / 1e6 / seconds;
}

std::optional<double> LinuxSystemStats::read_memory() {
    const auto text = read_small(root_ / "proc/meminfo");
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    for (const auto line : lines_of(*text)) {
        const auto words = words_of(line);
        if (words.size() < 2) continue;
        if (words[0] == "MemTotal:") total = parse_u64(words[1]);
        if (words[0] == "MemAvailable:") available = parse_u64(words[1]);
    }
    // A zero total would divide by zero, and more available than total would wrap the subtraction.
    if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
    return static_cast<double>(*total - *available) / static_cast<double>(*total) * 100.0;
}

// gpu_ is optional twice over: the outer one tells that the search was made, the inner one whether
// it found a card.
void LinuxSystemStats::read_gpu(SystemReading& reading) {
    if (!gpu_) {
        // The first card driven by amdgpu or i915 is kept for good; none is not looked for again.
        gpu_.emplace();
        for (const auto& card : entries_starting(root_ / "sys/class/drm", "card")) {
            const auto name = card.filename().native();
            // Passes over connector entries such as "card0-DP-1", which share the prefix.
            if (name.size() <= 4 || name.find_first_not_of("0123456789", 4) != std::string::npos) continue;
            const auto uevent = read_small(card / "device/uevent");
            if (!uevent) continue;
            for (const auto line : lines_of(*uevent)) {
                if (line == "DRIVER=amdgpu" || line == "DRIVER=i915") {
                    *gpu_ = Gpu{card, line == "DRIVER=amdgpu"};
                    break;
                }
            }
            // The break above leaves only the loop over lines; this one ends the search at the
            // first match in name order.
            if (gpu_->has_value()) break;
        }
    }
    if (!*gpu_) return;
    const Gpu& gpu = **gpu_;
    const fs::path device = gpu.card / "device";
    std::optional<double> temperature;
    for (const auto& hwmon : entries_starting(device / "hwmon", "hwmon")) {
        // The first hwmon folder with a readable value wins; it is in thousandths of a degree, so
        // 45000 becomes 45.
        if (const auto milli = read_u64(hwmon / "temp1_input")) {
            temperature = static_cast<double>(*milli) / 1000.0;
            break;
        }
    }
    reading.gpu_temperature = nonzero(temperature);
    if (gpu.amdgpu) {
        if (const auto busy = read_u64(device / "gpu_busy_percent")) {
            reading.gpu = std::min(100.0, static_cast<double>(*busy));
        }
        if (const auto used = read_u64(device / "mem_info_vram_used"))
            reading.vram = static_cast<double>(*used) / 1e9;
        reading.gpu_clock = nonzero(current_dpm_mhz(device / "pp_dpm_sclk"));
        reading.gpu_memory_clock = nonzero(current_dpm_mhz(device / "pp_dpm_mclk"));
    } else {
        auto mhz = read_u64(gpu.card / "gt_act_freq_mhz");
        // The fallback is for an unreadable file only: a 0 in the first one is kept, and nonzero
        // then drops it.
        if (!mhz) mhz = read_u64(gpu.card / "gt_cur_freq_mhz");
        if (mhz) reading.gpu_clock = nonzero(static_cast<double>(*mhz));
    }
}

void LinuxSystemStats::read_network(SystemReading& reading, double seconds) {
    const auto text = read_small(root_ / "proc/net/dev");
    if (!text) {
        // Forgetting the counters makes the next reading a fresh base, so traffic from the gap
        // isn't divided by a shorter interval.
        last_net_.reset();
        return;
    }
    std::map<std::string, NetTotals> now;
    for (const auto line : lines_of(*text)) {
        // Splitting at the colon also works when the first counter follows it directly, as in
        // "eth0:1234".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two heading lines
        const auto names = words_of(line.substr(0, colon));
        if (names.size() != 1 || names[0] == "lo") continue;
        const auto fields = words_of(line.substr(colon + 1));
        if (fields.size() < 9) continue;
        const auto received = parse_u64(fields[0]);
        // Eight receive columns come first, so field 8 is the bytes sent.
        const auto sent = parse_u64(fields[8]);
        if (received && sent) now[std::string(names[0])] = {*received, *sent};
    }
    const auto last = std::move(last_net_);
    last_net_ = now;
    if (!last || seconds <= 0) return;
    // Interfaces are counted only while they stay; one that went away or whose counters
    // started again adds nothing.
    double received = 0;
    double sent = 0;
    for (const auto& [name, totals] : now) {
        const auto before = last->find(name);
        // An interface that is new since the last reading has no base; counting it would put all
        // its earlier traffic into this interval.
        if (before == last->end()) continue;
        if (totals.received >= before->second.received)
            received += static_cast<double>(totals.received - before->second.received);
        if (totals.sent >= before->second.sent)
            sent += static_cast<double>(totals.sent - before->second.sent);
    }
    reading.network_in = received / seconds;
    reading.network_out = sent / seconds;
}

// Maps devices to labels, then picks one mount for each device number, and last asks for the space
// of each pick.
std::vector<MountSpace> LinuxSystemStats::drives() {
    std::vector<MountSpace> out;
    const auto text = read_small(root_ / "proc/self/mountinfo");
    if (!text) return out;

    // Labels by the device they name.
    std::map<fs::path, std::string> labels;
    std::error_code ec;
    const fs::path by_label = root_ / "dev/disk/by-label";
    for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        // Follows the link to the device itself, so the key has the same form as the resolved
        // source looked up below.
        const fs::path device = fs::weakly_canonical(it->path(), link_ec);
        if (!link_ec) labels.emplace(device, unescape_hex(it->path().filename().native()));
    }

    struct Candidate {
        std::string device_id;
        std::string mount_point;
        std::string source;
        bool whole = false;  // mounts the file system's own root, not a bound part of it
    };
    std::vector<Candidate> chosen;
    for (const auto line : lines_of(*text)) {
        const auto words = words_of(line);
        // A varying number of optional fields ends at "-", so type and source are found from
        // there. Before it, word 2 is the device number, 3 the root within the file system and 4
        // the mount point.
        const auto dash = std::find(words.begin(), words.end(), std::string_view("-"));
        if (words.size() < 6 || dash == words.end() || words.end() - dash < 3 || dash - words.begin() < 6)
            continue;
        const std::string_view type = *(dash + 1);
        const std::string_view source = *(dash + 2);
        if (!source.starts_with("/dev/") || is_skipped_type(type)) continue;
        Candidate candidate{std::string(words[2]), unescape_octal(words[4]), unescape_octal(source),
                            words[3] == "/"};
        const auto same = std::find_if(chosen.begin(), chosen.end(), [&](const Candidate& c) {
            return c.device_id == candidate.device_id;
        });
        // The first mount of a device holds its place until one showing the file system's root
        // replaces it; after that, later mounts change nothing.
        if (same == chosen.end()) {
            chosen.push_back(std::move(candidate));
        } else if (!same->whole && candidate.whole) {
            *same = std::move(candidate);
        }
    }
    for (const auto& candidate : chosen) {
        // The mount point goes in as mountinfo gives it, without root_; a drive whose space can't
        // be asked is left out.
        const auto space = space_(candidate.mount_point);
        if (!space) continue;
        MountSpace drive{candidate.mount_point, {}, space->free, space->total};
        std::error_code device_ec;
        // relative_path drops the leading "/", since joining an absolute path would discard root_.
        const fs::path device =
            fs::weakly_canonical(root_ / fs::path(candidate.source).relative_path(), device_ec);
        if (!device_ec) {
            if (const auto label = labels.find(device); label != labels.end()) drive.label = label->second;
        }
        out.push_back(std::move(drive));
    }
    return out;
}

}  // namespace corvanel::platform
