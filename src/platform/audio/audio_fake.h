#pragma once

// An in-memory sound system for tests: devices, defaults, volumes and program streams a
// test sets and reads back, a settable microphone peak, and playback streams that only
// move when the test advances the fake's own clock.

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/audio/audio.h"

namespace corvanel::platform {

class FakeAudioSystem final : public AudioSystem, public std::enable_shared_from_this<FakeAudioSystem> {
public:
    // What one playback stream did so far.
    struct Played {
        std::string device;  // the device it plays on ("" never: the default is resolved)
        PcmFormat format;
        std::vector<float> samples;  // everything pulled from the source, interleaved
        bool open = true;            // false once the stream was destroyed
        bool finished = false;
    };

    std::vector<AudioEndpoint> endpoints(AudioFlow flow) override;
    std::optional<std::string> default_endpoint(AudioFlow flow) override;
    AudioResult set_default_endpoint(AudioFlow flow, const std::string& id) override;
    std::optional<VolumeReading> device_volume(AudioFlow flow) override;
    AudioResult set_device_volume(AudioFlow flow, float volume) override;
    AudioResult set_device_mute(AudioFlow flow, bool muted) override;
    std::vector<ProgramStream> program_streams() override;
    AudioResult set_stream_volume(std::uint32_t index, float volume) override;
    AudioResult set_stream_mute(std::uint32_t index, bool muted) override;
    std::string own_program() override;
    std::unique_ptr<PeakMeter> open_peak_meter(const std::string& id) override;
    tl::expected<std::unique_ptr<OutputStream>, std::string> play(const std::string& device, PcmFormat format,
                                                                  std::shared_ptr<PcmSource> source,
                                                                  std::function<void(std::string)> on_error) override;

    // Set-up and inspection. Devices get volume 1, unmuted, when added.
    void add_endpoint(AudioFlow flow, AudioEndpoint endpoint);
    void remove_endpoint(AudioFlow flow, const std::string& id);
    void set_default(AudioFlow flow, std::optional<std::string> id);
    VolumeReading volume_of(AudioFlow flow, const std::string& id);
    void set_volume_of(AudioFlow flow, const std::string& id, VolumeReading reading);
    std::uint32_t add_stream(std::string program, VolumeReading volume);
    void remove_stream(std::uint32_t index);
    std::optional<VolumeReading> stream_volume(std::uint32_t index);
    void set_own_program(std::string name);
    // The next change fails with this text.
    void fail_next_change(std::string text);
    // The peak every meter on this input reads; none makes its meters report loss.
    void set_peak(const std::string& id, std::optional<float> peak);
    int open_meters() const;
    std::vector<std::string> changes() const;  // "default 0 id", "mute 1 on", ... in order

    // Pulls `duration` worth of frames from every open stream.
    void advance(std::chrono::milliseconds duration);
    // Breaks every open stream on `device` as an unplugged device would.
    void break_streams(const std::string& device);
    std::vector<Played> played() const;

private:
    struct Stream;
    struct Meter;
    class StreamHandle;
    class MeterHandle;

    AudioResult change(std::string record);

    mutable std::mutex mutex_;
    std::map<AudioFlow, std::vector<AudioEndpoint>> endpoints_;
    std::map<AudioFlow, std::optional<std::string>> defaults_;
    std::map<std::pair<AudioFlow, std::string>, VolumeReading> volumes_;
    std::vector<ProgramStream> streams_;
    std::uint32_t next_index_ = 1;
    std::string own_program_ = "corvanel";
    std::optional<std::string> next_failure_;
    std::map<std::string, std::optional<float>> peaks_;
    int open_meters_ = 0;
    std::vector<std::string> changes_;
    std::vector<std::shared_ptr<Stream>> playing_;
};

}  // namespace corvanel::platform
