#include "live/mic_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "actions/audio.h"
#include "live/live_state.h"
#include "platform/base/thread_name.h"

namespace corvanel::live {

using platform::AudioFlow;

std::uint8_t mic_level_from_peak(float peak) {
    if (!(peak > 0.0F)) return 0;  // silence, and a NaN
    const double level = std::round((20.0 * std::log10(static_cast<double>(peak)) + 60.0) / 6.0);
    return static_cast<std::uint8_t>(std::clamp(level, 0.0, 10.0));
}

MicMeter::MicMeter(std::shared_ptr<core::Shared> shared, std::shared_ptr<platform::AudioSystem> audio)
    : shared_(std::move(shared)), audio_(std::move(audio)) {}

void MicMeter::tick() {
    auto& context = shared_->action();
    const auto& state = context.live;
    if (!state) return;
    std::uint8_t level = 0;
    const bool wanted =
        unix_seconds(*context.clock) < state->mic_wanted_until.load(std::memory_order_relaxed);
    if (!wanted) {
        meter_.reset();
        meter_device_.reset();
    } else {
        if (!audio_) audio_ = actions::session_audio();
        // Once a second: follow a new default microphone, or try again after a loss.
        if (ticks_ % 10 == 0) {
            auto device = audio_->default_endpoint(AudioFlow::Recording);
            if (!meter_ || device != meter_device_) {
                meter_.reset();
                if (device) meter_ = audio_->open_peak_meter(*device);
                meter_device_ = meter_ ? device : std::nullopt;
            }
        }
        if (meter_) {
            const auto peak = meter_->peak();
            if (peak) {
                level = mic_level_from_peak(*peak);
            } else {
                meter_.reset();
                meter_device_.reset();
            }
        }
    }
    if (state->mic_level.exchange(level) != level && context.mic_signal) context.mic_signal->bump();
    ++ticks_;
}

bool MicMeter::idle() const {
    const auto& context = shared_->action();
    const auto& state = context.live;
    if (!state) return true;
    return !meter_ && state->mic_level.load() == 0 &&
           unix_seconds(*context.clock) >= state->mic_wanted_until.load(std::memory_order_relaxed);
}

void start_mic_meter(std::shared_ptr<core::Shared> shared, std::shared_ptr<platform::AudioSystem> audio) {
    platform::named_thread("mic meter", [meter = MicMeter(shared, std::move(audio)), shared]() mutable {
        auto clock = shared->action().clock;
        const auto state = shared->action().live;
        while (true) {
            if (state && meter.idle()) {
                clock->wait_until(platform::Clock::forever, state->mic_wanted);
                meter.woken();
            } else {
                clock->sleep_for(std::chrono::milliseconds(100));
            }
            meter.tick();
        }
    }).detach();
}

}  // namespace corvanel::live
