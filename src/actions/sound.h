#pragma once

// The sound player: one thread that takes sound commands and owns everything that plays.
// Each press of a sound key starts one playback: a player per device (the key's output,
// else the default output, and its second device), each with a stream of its own that
// pulls decoded samples from the file as it plays. A file is decoded as it plays, also
// when it loops, so no sound is ever held whole in memory.
//
// While a playback with a duck level plays, other programs' streams are turned down to
// that share of their volume (the lowest level of all such playbacks), and turned back
// once none plays.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/signal.h"
#include "core/sound_command.h"
#include "platform/audio/audio.h"
#include "profiles/records.h"

namespace corvanel::actions {

// Sound files larger than this are refused unread.
inline constexpr std::uint64_t kMaxSoundFileBytes = 1ULL << 30;

// One sound playing on one device: decodes the file as the stream asks, at the key's
// volume, once or looping, and fades out on request.
class Player final : public platform::PcmSource {
public:
    ~Player() override;
    // Opens `file` (a regular file of at most `kMaxSoundFileBytes`) for playing; the
    // format is found from the content.
    static tl::expected<std::shared_ptr<Player>, std::string> open(const std::string& file, float volume, bool loop);

    std::size_t read(float* out, std::size_t frames) override;
    platform::PcmFormat format() const;
    // The sound's length; none when the decoder can't tell.
    std::optional<std::chrono::nanoseconds> length() const;
    // The time played so far (counting every round of a loop).
    std::chrono::nanoseconds position() const;
    // Turns the sound down to silence over 100 ms, then ends it.
    void fade_out();

private:
    struct Decoder;
    explicit Player(std::unique_ptr<Decoder> decoder, float volume, bool loop);

    mutable std::mutex mutex_;
    std::unique_ptr<Decoder> decoder_;
    float volume_;
    bool loop_;
    std::uint64_t frames_played_ = 0;
    std::int64_t fade_total_ = 0;  // frames of the fade; 0 while not fading
    std::int64_t fade_left_ = 0;
    bool ended_ = false;
};

// One player with its stream. Dropping the stream stops the sound at once.
struct Voice {
    std::shared_ptr<Player> player;
    std::shared_ptr<platform::OutputStream> stream;
};

// What one press started.
struct Playback {
    std::vector<Voice> voices;  // output device first, then the second device
    std::optional<std::chrono::nanoseconds> length;
    std::optional<std::uint8_t> duck;
    bool finished() const;
};

// The sounds playing now by file (as the key writes it), oldest playback first. Shared by
// the sound thread and the sound keys' faces.
using PlayingSounds = base::Guarded<std::map<std::string, std::vector<Playback>>>;

// How far the newest playback of `file` is, 0 to 1 (1 when its length is unknown); none
// while the file doesn't play.
std::optional<float> sound_progress(PlayingSounds& playing, const std::string& file);

// What the sound thread does, one command or time-out at a time. Owned by one thread.
class SoundPlayer {
public:
    // `audio` null: the session's sound system, reached on the first sound.
    SoundPlayer(std::shared_ptr<platform::AudioSystem> audio, std::shared_ptr<PlayingSounds> playing,
                std::shared_ptr<base::GenerationSignal> sound_signal, base::Sender<core::SoundCommand> self);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    void handle(core::SoundCommand command);
    // Drops finished playbacks, keeps the ducking right and tells the decks while sounds
    // play. `had_sounds`: whether any file played when the wait began.
    void after_step(bool had_sounds);
    // The number of files playing.
    std::size_t files_playing();
    // How long the thread waits for a command: 100 ms while anything plays or fades out
    // (so that ended streams are closed soon), 300 s otherwise.
    std::chrono::milliseconds next_wait();

private:
    struct Ducked {
        std::uint32_t index;
        float volume;  // before ducking
    };

    platform::AudioSystem& audio();
    void play(const profiles::SoundKey& key);
    tl::expected<Voice, std::string> start_voice(const std::string& device, const profiles::SoundKey& key);
    void restore_ducking();
    void apply_ducking(std::uint8_t level);

    std::shared_ptr<platform::AudioSystem> audio_;
    std::shared_ptr<PlayingSounds> playing_;
    std::shared_ptr<base::GenerationSignal> sound_signal_;
    base::Sender<core::SoundCommand> self_;
    std::vector<Playback> fading_;
    std::optional<std::uint8_t> duck_level_;
    std::vector<Ducked> ducked_;
};

// The body of the sound thread: waits for commands (at most 100 ms while anything plays,
// 300 s otherwise) and handles them. Never returns: the player keeps a sender of its own.
void sound_thread(base::Receiver<core::SoundCommand> commands, std::unique_ptr<SoundPlayer> player);

// Whether a folder entry's name is a sound file's: an extension (after a last dot that
// isn't the name's first character) of flac, mp3, wav or ogg in any letter case.
bool is_sound_file_name(std::string_view name);
// The editor's list of a folder's sound files, sorted by their lower-case form.
std::vector<std::filesystem::path> sound_files(const std::filesystem::path& folder);

}  // namespace corvanel::actions
