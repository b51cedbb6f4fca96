#pragma once

// What live keys are drawn from: the samples the background samplers take, and for each
// data source a wanted-until stamp. A stamp is a Unix second, read and written as one
// atomic word; every face that shows a source moves its stamp to now + 3 s, and a
// sampler only samples while now lies below it. So sampling stops about 3 s after the
// last key that shows the source is gone.
//
// Each locked member has a mutex of its own; nobody holds two of them at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "core/shared.h"
#include "platform/base/clock.h"
#include "platform/base/environment.h"
#include "profiles/records.h"
#include "render/image.h"
#include "render/key_face.h"
#include "render/text.h"

namespace corvanel::live {

using Stamp = std::atomic<std::uint64_t>;

// The system's current media session.
struct NowPlaying {
    std::string title;
    render::SharedImage thumbnail;  // RGB, at most 128 × 128; null when none
    bool playing = false;
};

// A program's volume: 0 to 1, and muted 0 (no), 1 (yes) or 2 (unknown). The empty
// program name stands for the default playback device.
struct VolumeState {
    float volume = 0;
    std::uint8_t muted = 2;
};

struct DriveInfo {
    std::string letter;  // such as "C:" or a mount point's name
    std::string label;
    std::uint64_t free = 0;   // bytes free for this user
    std::uint64_t total = 0;  // bytes
};

// Everything one sampler tick takes, replaced whole under its lock.
struct Samples {
    std::optional<double> cpu;               // percent
    std::optional<double> cpu_clock;         // GHz
    std::optional<double> cpu_power;         // W
    std::optional<double> memory;            // percent
    std::optional<double> gpu;               // percent
    std::optional<double> gpu_temperature;   // °C
    std::optional<double> gpu_clock;         // MHz
    std::optional<double> gpu_memory_clock;  // MHz
    std::optional<double> vram;              // GB
    std::optional<double> network_in;        // bytes per second
    std::optional<double> network_out;       // bytes per second
    std::vector<profiles::AudioDevice> output_endpoints;
    std::vector<profiles::AudioDevice> input_endpoints;
    std::vector<DriveInfo> drives;
    std::optional<std::string> default_output;
    std::optional<std::string> default_input;
    std::optional<NowPlaying> now_playing;
    std::map<std::string, VolumeState> volumes;  // lower-case program name -> volume
    std::uint8_t mic_mute = 2;                   // 0 live, 1 muted, 2 no microphone
};

// A script key's runs, shared by every key with the same command and arguments.
struct ScriptResult {
    std::string text;
    std::optional<render::Rgb> colour;
};
struct ScriptEntry {
    std::string key;
    std::string command;
    std::vector<std::string> args;
    std::optional<ScriptResult> result;
    std::uint64_t every = 1;    // seconds between runs, at least 1
    std::uint64_t timeout = 1;  // seconds a run may take, at least 1
    std::uint64_t wanted_until = 0;
    std::uint64_t next_due = 0;
    bool running = false;
};

// What the Claude usage keys last read of Claude Code's status file.
struct ClaudeUsageCache {
    std::optional<platform::Clock::MonotonicPoint> last_check;
    std::optional<std::filesystem::file_time_type> last_modified;
    std::optional<std::string> rate_limits;  // the JSON text of its rate limits
    bool has_document = false;               // the file was read and parsed
    bool document_is_object = false;
    bool link_installed = false;
};

struct LiveState {
    // The samplers sleep while their stamp has run out; a face that moves a stamp rings
    // the sampler's bell (`stamp_wanted`).
    platform::Bell general_wanted{};
    platform::Bell mic_wanted{};
    platform::Bell claude_wanted{};
    Stamp general_wanted_until{0};
    Stamp now_playing_wanted_until{0};
    Stamp drives_wanted_until{0};
    Stamp mic_wanted_until{0};
    Stamp claude_wanted_until{0};
    base::Guarded<std::map<std::string, std::uint64_t>> wanted_volumes;  // lower-case program -> stamp
    base::Guarded<Samples> samples;
    base::Guarded<std::map<profiles::StatMetric, std::deque<double>>> histories;  // at most 60 each
    base::Guarded<std::map<std::string, ScriptEntry>> scripts;                    // script key text -> entry
    base::Guarded<std::optional<render::KeyFace>> claude_face;
    base::Guarded<ClaudeUsageCache> claude_usage;
    std::atomic<std::uint8_t> mic_level{0};  // 0..10
    // Where Claude Code's settings and program are looked for.
    std::shared_ptr<const platform::Environment> environment = std::make_shared<platform::ProcessEnvironment>();
};

// Start-up: gives `shared` its live state, with every stamp 0 and nothing sampled. Call
// once, before any deck, editor command or sampler thread runs.
void install_live_state(core::Shared& shared);

// Moves `stamp` to `until` and, when that moved it, rings `bell`, so that a sampler asleep
// for want of its stamp wakes.
void stamp_wanted(Stamp& stamp, std::uint64_t until, platform::Bell& bell);

// The current Unix second; 0 for a clock set before 1970.
std::uint64_t unix_seconds(platform::Clock& clock);

// A program name as the volume samples and demands key it: Unicode lower case.
std::string program_key(std::string_view program);

// The script table's key of a script: the command, U+0001, and the arguments with U+0001
// between them. A U+0001 or U+0002 inside the command or an argument gets a U+0002 in
// front, so two keys share an entry only when their command and arguments are equal.
std::string script_key_text(const profiles::ScriptCommand& script);

}  // namespace corvanel::live
