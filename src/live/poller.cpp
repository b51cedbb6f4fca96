#include "live/poller.h"

#include <cmath>
#include <functional>

#include "live/audio_faces.h"
#include "live/faces.h"
#include "live/scripts.h"
#include "platform/base/read_file.h"
#include "render/codec.h"
#include "render/resample.h"

namespace corvanel::live {

using namespace std::chrono_literals;
using profiles::StatMetric;

namespace {

constexpr std::uint32_t kCoverSide = 128;

std::optional<render::RasterFormat> sniff_format(std::span<const std::uint8_t> bytes) {
    const auto starts = [&](std::string_view magic) {
        return bytes.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), bytes.begin(),
                          [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
    };
    if (starts("\x89PNG\r\n\x1A\n")) return render::RasterFormat::png;
    if (starts("\xFF\xD8\xFF")) return render::RasterFormat::jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return render::RasterFormat::gif;
    if (starts("BM")) return render::RasterFormat::bmp;
    return std::nullopt;
}

void append(std::map<StatMetric, std::deque<double>>& histories, StatMetric metric,
            const std::optional<double>& sample) {
    if (!sample) return;
    auto& buffer = histories[metric];
    buffer.push_back(*sample);
    while (buffer.size() > max_history) buffer.pop_front();
}

}  // namespace

PollerSources linux_poller_sources() {
    return {std::make_shared<platform::LinuxSystemStats>(), std::make_shared<platform::MprisMediaSessions>(),
            std::make_shared<platform::LinuxCaptureRunner>(), make_audio_readings(nullptr)};
}

render::SharedImage load_cover(std::string_view address) {
    const auto file = platform::local_file_of_uri(address);
    if (!file) return nullptr;
    const auto bytes = platform::read_regular_file(*file, max_cover_file_bytes);
    if (!bytes) return nullptr;
    const auto format = sniff_format(*bytes);
    if (!format) return nullptr;
    auto decoded = render::decode_raster(*format, *bytes, max_cover_decoded_bytes);
    if (!decoded || decoded->empty()) return nullptr;
    const double scale = std::min(static_cast<double>(kCoverSide) / decoded->width(),
                                  static_cast<double>(kCoverSide) / decoded->height());
    const auto side = [&](std::uint32_t length) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(length * scale)));
    };
    render::Image scaled =
        render::resize(*decoded, side(decoded->width()), side(decoded->height()), render::Filter::triangle);
    return render::share(render::to_rgb(std::move(scaled)));
}

LivePoller::LivePoller(std::shared_ptr<core::Shared> shared, PollerSources sources)
    : shared_(std::move(shared)), sources_(std::move(sources)) {}

std::optional<NowPlaying> LivePoller::now_playing() {
    if (!sources_.media) return std::nullopt;
    const auto info = sources_.media->current();
    if (!info) return std::nullopt;
    NowPlaying playing{take_chars(info->title, max_track_title_chars), nullptr, info->playing};
    // The cover is read once per track; a track whose cover can't be read yet is tried
    // again on the next tick.
    std::string key = info->title + "\n" + info->artist + "\n" + info->art_url;
    if (key != cover_key_) {
        if (auto cover = load_cover(info->art_url)) {
            cover_key_ = std::move(key);
            cover_ = std::move(cover);
            playing.thumbnail = cover_;
        }
    } else {
        playing.thumbnail = cover_;
    }
    return playing;
}

void LivePoller::tick() {
    auto& context = shared_->action();
    const std::shared_ptr<LiveState> state = context.live;
    if (!state) return;
    platform::Clock& clock = *context.clock;
    const std::uint64_t now = unix_seconds(clock);
    if (now >= state->general_wanted_until.load(std::memory_order_relaxed)) return;

    Samples samples;
    if (sources_.stats) {
        const platform::SystemReading reading = sources_.stats->sample(clock.monotonic_now());
        samples.cpu = reading.cpu;
        samples.cpu_clock = reading.cpu_clock;
        samples.cpu_power = reading.cpu_power;
        samples.memory = reading.memory;
        samples.gpu = reading.gpu;
        samples.gpu_temperature = reading.gpu_temperature;
        samples.gpu_clock = reading.gpu_clock;
        samples.gpu_memory_clock = reading.gpu_memory_clock;
        samples.vram = reading.vram;
        samples.network_in = reading.network_in;
        samples.network_out = reading.network_out;
    }
    if (sources_.audio) {
        samples.output_endpoints = sources_.audio->endpoints(false);
        samples.default_output = sources_.audio->default_endpoint(false);
        samples.input_endpoints = sources_.audio->endpoints(true);
        samples.default_input = sources_.audio->default_endpoint(true);
        samples.mic_mute = sources_.audio->microphone_mute();
    }
    if (now < state->now_playing_wanted_until.load(std::memory_order_relaxed))
        samples.now_playing = now_playing();

    std::vector<std::string> programs;
    {
        auto wanted = state->wanted_volumes.lock();
        std::erase_if(*wanted, [&](const auto& entry) { return entry.second <= now; });
        for (const auto& [program, stamp] : *wanted) programs.push_back(program);
    }
    for (const auto& program : programs) {
        std::optional<VolumeState> volume;
        if (sources_.audio) volume = sources_.audio->read_volume(program);
        samples.volumes[program] = volume.value_or(VolumeState{0, 2});
    }

    if (sources_.stats && now < state->drives_wanted_until.load(std::memory_order_relaxed)) {
        for (auto& drive : sources_.stats->drives()) {
            samples.drives.push_back(
                {std::move(drive.mount_point), std::move(drive.label), drive.free, drive.total});
        }
    }

    {
        auto histories = state->histories.lock();
        append(*histories, StatMetric::Cpu, samples.cpu);
        append(*histories, StatMetric::CpuClock, samples.cpu_clock);
        append(*histories, StatMetric::CpuPower, samples.cpu_power);
        append(*histories, StatMetric::Memory, samples.memory);
        append(*histories, StatMetric::Gpu, samples.gpu);
        append(*histories, StatMetric::GpuTemp, samples.gpu_temperature);
        append(*histories, StatMetric::GpuClock, samples.gpu_clock);
        append(*histories, StatMetric::GpuMemClock, samples.gpu_memory_clock);
        append(*histories, StatMetric::Vram, samples.vram);
        append(*histories, StatMetric::Network, samples.network_in);
    }
    *state->samples.lock() = std::move(samples);

    if (sources_.runner) start_due_script_runs(state, context.clock, sources_.runner);
}

void live_poller_thread(std::shared_ptr<core::Shared> shared, PollerSources sources, std::stop_token stop) {
    const std::shared_ptr<platform::Clock> clock = shared->action().clock;
    const std::shared_ptr<LiveState> state = shared->action().live;
    LivePoller poller(std::move(shared), std::move(sources));
    std::optional<std::stop_callback<std::function<void()>>> wake_to_stop;
    if (state) wake_to_stop.emplace(stop, [state] { state->general_wanted.ring(); });
    while (!stop.stop_requested()) {
        // A tick while no live key wants data does nothing, so none is taken until a
        // key's face rings the bell.
        if (state && unix_seconds(*clock) >= state->general_wanted_until.load(std::memory_order_relaxed)) {
            clock->wait_until(platform::Clock::forever, state->general_wanted);
        } else {
            clock->sleep_for(1s);
        }
        if (stop.stop_requested()) break;
        poller.tick();
    }
}

}  // namespace corvanel::live
