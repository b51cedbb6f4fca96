#pragma once

// The sound system: output and input devices, the defaults, device and program volumes,
// a peak meter on the default input, and playback streams for the sound player.
//
// Devices are named by an id (the sound server's device name) and carry a readable name.
// Monitors of outputs are not inputs here. Reading never fails (an empty list or none);
// changing something fails with one sentence.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

enum class AudioFlow : std::uint8_t { Playback = 0, Recording = 1 };

struct AudioEndpoint {
    std::string id;
    std::string name;  // empty when the device has no description
    friend bool operator==(const AudioEndpoint&, const AudioEndpoint&) = default;
};

// A volume, 1 being the sound server's 100 % (more where the server amplifies), and
// whether it is muted.
struct VolumeReading {
    float volume = 0;
    bool muted = false;
    friend bool operator==(const VolumeReading&, const VolumeReading&) = default;
};

// One program's playback stream.
struct ProgramStream {
    std::uint32_t index = 0;  // the sound server's number for the stream
    std::string program;      // the program's file name ("firefox-esr", "paplay")
    VolumeReading volume;
};

using AudioResult = tl::expected<void, std::string>;

// Interleaved 32-bit float samples at a rate and channel count.
struct PcmFormat {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
};

// What a playback stream plays. Called on the sound system's own thread.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    // Fills up to `frames` frames; fewer than asked means the sound ends after them.
    virtual std::size_t read(float* out, std::size_t frames) = 0;
};

// A playing stream. Destroying it stops the sound at once.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // True once everything the source gave has been played.
    virtual bool finished() const = 0;
};

// The peak level of an input device.
class PeakMeter {
public:
    virtual ~PeakMeter() = default;
    // The highest level (0 to 1) since the last call; none once the device is gone.
    virtual std::optional<float> peak() = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // The devices of the flow, in the sound server's order.
    virtual std::vector<AudioEndpoint> endpoints(AudioFlow flow) = 0;
    // The default device's id; none when there is none (or it is an output's monitor).
    virtual std::optional<std::string> default_endpoint(AudioFlow flow) = 0;
    virtual AudioResult set_default_endpoint(AudioFlow flow, const std::string& id) = 0;

    // The default device's volume; none when there is no default device.
    virtual std::optional<VolumeReading> device_volume(AudioFlow flow) = 0;
    virtual AudioResult set_device_volume(AudioFlow flow, float volume) = 0;
    virtual AudioResult set_device_mute(AudioFlow flow, bool muted) = 0;

    // The playback streams of programs that name their program file.
    virtual std::vector<ProgramStream> program_streams() = 0;
    virtual AudioResult set_stream_volume(std::uint32_t index, float volume) = 0;
    virtual AudioResult set_stream_mute(std::uint32_t index, bool muted) = 0;
    // The file name under which this program's own streams are listed.
    virtual std::string own_program() = 0;

    // A peak meter on the input device `id`; null when it can't be opened.
    virtual std::unique_ptr<PeakMeter> open_peak_meter(const std::string& id) = 0;

    // Plays `source` on the output `device` (empty: the default output). `on_error` is
    // called on the sound system's thread when the stream breaks while playing.
    virtual tl::expected<std::unique_ptr<OutputStream>, std::string> play(
        const std::string& device, PcmFormat format, std::shared_ptr<PcmSource> source,
        std::function<void(std::string)> on_error) = 0;
};

// The sound server of this session (PulseAudio, or PipeWire's PulseAudio service),
// reached through one thread of its own. Connects on first use and again after the
// server went away.
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace corvanel::platform
