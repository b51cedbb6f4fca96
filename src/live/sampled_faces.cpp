#include "live/sampled_faces.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "render/icons/text.h"

namespace corvanel::live {

using profiles::StatMetric;

namespace {

constexpr std::string_view kMissing = "—";
constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};

// The fixed-point text of a sample with its template, or "—" when it is absent.
std::string shown(const std::optional<double>& sample, std::string_view pattern) {
    if (!sample) return std::string(kMissing);
    return fmt::format(fmt::runtime(pattern), *sample);
}

// Free space: megabytes under a gigabyte, one decimal under ten, whole gigabytes under a
// thousand, then terabytes.
std::string free_space_text(std::uint64_t free) {
    const double g = static_cast<double>(free) / 1073741824.0;
    if (g < 1) return fmt::format("{:.0f}M", g * 1024);
    if (g < 10) return fmt::format("{:.1f}G", g);
    if (g < 1000) return fmt::format("{:.0f}G", g);
    return fmt::format("{:.1f}T", g / 1024);
}

// The drive a key names: its mount point, "/" when it names none. An exact match wins;
// otherwise ASCII letters are compared without regard to case.
void disk_face(render::KeyFace& face, const std::vector<DriveInfo>& drives, const std::string& named) {
    const std::string drive = named.empty() ? "/" : named;
    const DriveInfo* found = nullptr;
    for (const auto& entry : drives) {
        if (entry.letter == drive) {
            found = &entry;
            break;
        }
        if (found == nullptr && icons::equal_ascii_no_case(entry.letter, drive)) found = &entry;
    }
    face.face_title = drive + " free";
    if (found == nullptr) {
        face.value = std::string(kMissing);
        return;
    }
    face.value = free_space_text(found->free);
    // Less than a tenth free; the first test keeps free × 10 inside 64 bits.
    if (found->free <= found->total / 10 && found->free * 10 < found->total) face.stripe = kRed;
}

bool has_history(StatMetric metric) {
    return metric != StatMetric::CpuTemp && metric != StatMetric::Disk;
}

}  // namespace

std::string format_rate(double x) {
    if (x < 1000) return fmt::format("{:.0f}B", x);
    if (x < 1e6) return fmt::format("{:.0f}K", x / 1000);
    if (x < 1e9) return fmt::format("{:.1f}M", x / 1e6);
    return fmt::format("{:.1f}G", x / 1e9);
}

std::optional<std::vector<float>> stat_graph(LiveState& state, StatMetric metric) {
    auto histories = state.histories.lock();
    const auto found = histories->find(metric);
    if (found == histories->end() || found->second.size() < 2) return std::nullopt;
    const auto& samples = found->second;
    double scale = 0;
    if (metric == StatMetric::Cpu || metric == StatMetric::Memory || metric == StatMetric::Gpu) {
        scale = 100;
    } else {
        for (const double sample : samples) {
            if (!std::isnan(sample)) scale = std::max(scale, sample);
        }
    }
    std::vector<float> points;
    points.reserve(samples.size());
    for (const double sample : samples)
        points.push_back(scale == 0 ? 0.0f : static_cast<float>(sample / scale));
    return points;
}

void stat_face(render::KeyFace& face, LiveState& state, const profiles::Action::Stat& stat) {
    using Sample = std::optional<double> Samples::*;
    struct Row {
        StatMetric metric;
        const char* title;
        Sample sample;  // null: never sampled
        const char* pattern;
    };
    static constexpr std::array<Row, 10> rows{{
        {StatMetric::Cpu, "CPU", &Samples::cpu, "{:.0f}%"},
        {StatMetric::CpuClock, "CPU GHz", &Samples::cpu_clock, "{:.2f}"},
        {StatMetric::CpuPower, "CPU", &Samples::cpu_power, "{:.0f} W"},
        {StatMetric::CpuTemp, "CPU °C", nullptr, ""},
        {StatMetric::Memory, "RAM", &Samples::memory, "{:.0f}%"},
        {StatMetric::Gpu, "GPU", &Samples::gpu, "{:.0f}%"},
        {StatMetric::GpuTemp, "GPU", &Samples::gpu_temperature, "{:.0f}°"},
        {StatMetric::GpuClock, "GPU MHz", &Samples::gpu_clock, "{:.0f}"},
        {StatMetric::GpuMemClock, "VRAM MHz", &Samples::gpu_memory_clock, "{:.0f}"},
        {StatMetric::Vram, "VRAM", &Samples::vram, "{:.1f}G"},
    }};
    if (stat.metric == StatMetric::Disk) {
        const std::vector<DriveInfo> drives = state.samples.lock()->drives;
        disk_face(face, drives, stat.drive);
    } else if (stat.metric == StatMetric::Network) {
        std::optional<double> received;
        std::optional<double> sent;
        {
            auto samples = state.samples.lock();
            received = samples->network_in;
            sent = samples->network_out;
        }
        face.face_title = sent ? "↑" + format_rate(*sent) : std::string(kMissing);
        face.value = received ? "↓" + format_rate(*received) : std::string(kMissing);
    } else {
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.metric == stat.metric; });
        if (row == rows.end()) return;
        const std::optional<double> sample =
            row->sample ? (*state.samples.lock()).*(row->sample) : std::nullopt;
        face.face_title = row->title;
        face.value = shown(sample, row->pattern);
    }
    if (stat.graph && has_history(stat.metric)) {
        if (auto graph = stat_graph(state, stat.metric)) face.graph = std::move(*graph);
    }
}

void now_playing_face(render::KeyFace& face, LiveState& state) {
    auto samples = state.samples.lock();
    face.face_glyph = "music";
    if (samples->now_playing) {
        face.face_title = samples->now_playing->title;
        face.face_picture = samples->now_playing->thumbnail;
        face.dimmed = !samples->now_playing->playing;
    } else {
        face.face_title = "Nothing playing";
        face.dimmed = true;
    }
}

void script_face(render::KeyFace& face, LiveState& state, const profiles::ScriptCommand& script) {
    const std::string key = script_key_text(script);
    auto scripts = state.scripts.lock();
    const auto entry = scripts->find(key);
    if (entry == scripts->end() || !entry->second.result) {
        face.value = "…";
        return;
    }
    face.value = entry->second.result->text;
    face.face_background = entry->second.result->colour;
}

}  // namespace corvanel::live
