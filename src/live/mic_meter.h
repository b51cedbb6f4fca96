#pragma once

// The microphone meter: ten times a second, while some key shows the microphone, the peak
// level of the default input becomes a level of 0 to 10 in the live state, and the decks
// are told when it changes. While no such key is shown it holds no meter at all, and its
// thread sleeps until a microphone key's face is built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/shared.h"
#include "platform/audio/audio.h"

namespace corvanel::live {

// A peak (0 to 1) as lit meter segments: 6 dB each, -60 dBFS or below 0, full scale 10.
std::uint8_t mic_level_from_peak(float peak);

class MicMeter {
public:
    MicMeter(std::shared_ptr<core::Shared> shared, std::shared_ptr<platform::AudioSystem> audio);
    // One tick's work (the thread calls it every 100 ms while it measures).
    void tick();
    bool holds_meter() const { return meter_ != nullptr; }
    // Nothing to measure and nothing left to put back: no microphone key wants the level,
    // no meter is held and the level is 0. The thread then waits for the microphone's bell.
    bool idle() const;
    // After such a wait: the first tick looks up the default microphone at once.
    void woken() { ticks_ = 0; }

private:
    std::shared_ptr<core::Shared> shared_;
    std::shared_ptr<platform::AudioSystem> audio_;
    std::unique_ptr<platform::PeakMeter> meter_;
    std::optional<std::string> meter_device_;
    std::uint64_t ticks_ = 0;
};

// Starts the meter's thread, which runs for the life of the process. `audio` null: the
// session's sound system.
void start_mic_meter(std::shared_ptr<core::Shared> shared, std::shared_ptr<platform::AudioSystem> audio = nullptr);

}  // namespace corvanel::live
