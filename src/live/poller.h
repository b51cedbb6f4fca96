#pragma once

// The live poller: once a second, while some key showed live data in the last 3 s, it
// reads the system statistics, the track that plays with its cover, the drives and
// volumes that keys asked for, replaces the live samples whole, appends to the
// statistics' histories and starts the script runs that are due. With no such key it does
// nothing at all and sleeps.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"
#include "live/live_state.h"
#include "platform/process/capture_spawn.h"
#include "platform/media/media_sessions.h"
#include "platform/base/system_stats.h"
#include "render/image.h"

namespace corvanel::live {

// The audio readings the poller takes on each tick. Until an audio backend is wired in,
// there is none: no endpoints, no microphone, volumes unknown.
class AudioReadings {
public:
    virtual ~AudioReadings() = default;
    virtual std::vector<profiles::AudioDevice> endpoints(bool capture) = 0;
    virtual std::optional<std::string> default_endpoint(bool capture) = 0;
    // 0 live, 1 muted, 2 no microphone or unreadable.
    virtual std::uint8_t microphone_mute() = 0;
    // A program's volume (the empty name: the default output's); none when it has none.
    virtual std::optional<VolumeState> read_volume(std::string_view program) = 0;
};

struct PollerSources {
    std::shared_ptr<platform::SystemStats> stats;
    std::shared_ptr<platform::MediaSessions> media;
    std::shared_ptr<platform::CaptureRunner> runner;  // script runs
    std::shared_ptr<AudioReadings> audio;             // may be null
};

// The sources of this computer: /proc and /sys, MPRIS on the session bus, real children.
PollerSources linux_poller_sources();

// A history keeps this many samples at most.
inline constexpr std::size_t max_history = 60;
// Titles of the track that plays are cut to this many characters.
inline constexpr std::size_t max_track_title_chars = 256;
// The largest cover file read, and the most bytes its picture may decode to.
inline constexpr std::uint64_t max_cover_file_bytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t max_cover_decoded_bytes = 64 * 1024 * 1024;

// A cover picture from a "file://" address: read as a regular file under the cap,
// decoded as PNG, JPEG, GIF or BMP, scaled to fit 128 × 128 and made RGB. None for every
// other address and every failure.
render::SharedImage load_cover(std::string_view address);

class LivePoller {
public:
    LivePoller(std::shared_ptr<core::Shared> shared, PollerSources sources);

    // One tick (after the wait).
    void tick();

private:
    std::optional<NowPlaying> now_playing();

    std::shared_ptr<core::Shared> shared_;
    PollerSources sources_;
    // The track whose cover was read last, and that cover.
    std::optional<std::string> cover_key_;
    render::SharedImage cover_;
};

// The poller thread's body: a tick every second on the shared clock until `stop`; while
// no live key wants data it sleeps until a face rings the live state's general bell.
void live_poller_thread(std::shared_ptr<core::Shared> shared, PollerSources sources, std::stop_token stop);

}  // namespace corvanel::live
