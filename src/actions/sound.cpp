/*
 * Plays sound files on one or two devices per key, dims other programs while a sound asks for it,
 * and lists the sound files of a folder. sound_thread waits for a command, lets SoundPlayer handle
 * it, then calls after_step to drop finished playbacks, settle the dimming and signal changes. For
 * each device play() opens a Player, which decodes the file and is given to an output stream as
 * its source. The map of playing sounds, keyed by file, is shared under its lock with
 * sound_progress; a playback that fades out moves from it to fading_. The map's lock is taken
 * before a Player's mutex.
 */
#include "actions/sound.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>

#include "actions/audio.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"

namespace corvanel::actions {

using core::SoundCommand;
using platform::AudioFlow;

namespace {

// Limits overlapping playbacks of one file; the next press drops the oldest.
constexpr std::size_t kMostPlaybacksPerFile = 8;
constexpr std::uint32_t kMostChannels = 32;  // the sound server's limit

// Returns a bare tl::unexpected, which converts to whichever tl::expected the caller returns.
tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}

std::string device_text(const std::string& id) {
    return id.empty() ? std::string("the default device") : id;
}

}  // namespace

// ---- decoding and players ----

struct Player::Decoder {
    // The destructor body runs before members are destroyed, so sf_close still has an open
    // descriptor to work with.
    platform::UniqueFd fd;  // closed after the decoder lets go of it
    SNDFILE* file = nullptr;
    SF_INFO info{};
    ~Decoder() {
        if (file != nullptr) sf_close(file);
    }
};

Player::Player(std::unique_ptr<Decoder> decoder, float volume, bool loop)
    : decoder_(std::move(decoder)), volume_(volume), loop_(loop) {}

// Defined here because the unique_ptr's deleter needs the complete Decoder, which is declared in
// this file.
Player::~Player() = default;

// Opens the file, hands its descriptor to libsndfile and checks the format. On an early return the
// unique_ptr closes whatever is open so far.
tl::expected<std::shared_ptr<Player>, std::string> Player::open(const std::string& file, float volume, bool loop) {
    // A FIFO never blocks the open; anything but a regular file is refused before a byte is read.
    auto opened = platform::open_regular_file(file, kMaxSoundFileBytes);
    if (!opened) {
        const auto& error = opened.error();
        return fail(error.kind == platform::RegularFileError::Kind::folder ? "Not a regular file" : error.text());
    }

    auto decoder = std::make_unique<Decoder>();
    decoder->fd = std::move(opened->fd);
    // SF_FALSE leaves the descriptor with UniqueFd; otherwise sf_close would close it too and it
    // would be closed twice.
    decoder->file = sf_open_fd(decoder->fd.get(), SFM_READ, &decoder->info, SF_FALSE);
    // With no handle to ask, a null argument makes libsndfile describe the failed open.
    if (decoder->file == nullptr) return fail(sf_strerror(nullptr));
    // The time calculations divide by the sample rate and read() steps by the channel count, so
    // both must be above zero from here on.
    if (decoder->info.channels <= 0 || static_cast<std::uint32_t>(decoder->info.channels) > kMostChannels ||
        decoder->info.samplerate <= 0) {
        return fail("The sound's format can't be played");
    }
    return std::shared_ptr<Player>(new Player(std::move(decoder), std::clamp(volume, 0.0F, 1.0F), loop));
}

platform::PcmFormat Player::format() const {
    return {static_cast<std::uint32_t>(decoder_->info.samplerate), static_cast<std::uint32_t>(decoder_->info.channels)};
}

// None when the file doesn't tell its frame count. 441,000 frames at 44,100 Hz give 10 seconds;
// working in double keeps the product with 1e9 from overflowing an integer.
std::optional<std::chrono::nanoseconds> Player::length() const {
    const auto& info = decoder_->info;
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(info.frames) * 1e9 /
                                                              static_cast<double>(info.samplerate)));
}

// Counts every frame handed out, repeats included, so a looping sound's position runs past its
// length.
std::chrono::nanoseconds Player::position() const {
    std::lock_guard lock(mutex_);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames_played_) * 1e9 /
                                                              static_cast<double>(decoder_->info.samplerate)));
}

// Only sets up the fade; read() carries it out. A second call returns early, so a running fade
// isn't stretched.
void Player::fade_out() {
    std::lock_guard lock(mutex_);
    if (fade_total_ != 0) return;
    // A tenth of a second: 4,410 frames at 44,100 Hz. At least 1, because a total of 0 means that
    // no fade runs.
    fade_total_ = std::max<std::int64_t>(1, decoder_->info.samplerate / 10);
    fade_left_ = fade_total_;
}

// Fills `out` with up to `frames` interleaved frames, so it needs room for frames times channels
// floats. A short count means the sound has ended, and later calls return 0.
std::size_t Player::read(float* out, std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (ended_) return 0;
    const auto channels = static_cast<std::size_t>(decoder_->info.channels);
    std::size_t done = 0;
    bool rewound = false;
    while (done < frames) {
        const sf_count_t got =
            sf_readf_float(decoder_->file, out + done * channels, static_cast<sf_count_t>(frames - done));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            // Data came after the rewind, so the next end of file may rewind again.
            rewound = false;
            continue;
        }
        // The end of the file: a loop starts again, unless the file gave nothing at all.
        if (!loop_ || rewound || sf_seek(decoder_->file, 0, SEEK_SET) < 0) break;
        // Two ends in a row without data stop the loop; an empty looping file would otherwise spin
        // here forever.
        rewound = true;
    }
    // The key's volume, and the fade when one runs; the fade's end ends the sound.
    for (std::size_t frame = 0; frame < done; ++frame) {
        float gain = volume_;
        if (fade_total_ != 0) {
            // Frames decoded beyond the fade's end are cut from the count. If the fade runs out
            // exactly at the end of a buffer, the next call stops at frame 0 and returns 0.
            if (fade_left_ <= 0) {
                done = frame;
                break;
            }
            // Falls in a straight line: with 4,410 frames the first keeps the full volume, the
            // last gets 1/4410 of it.
            gain *= static_cast<float>(fade_left_) / static_cast<float>(fade_total_);
            --fade_left_;
        }
        for (std::size_t c = 0; c < channels; ++c) out[frame * channels + c] *= gain;
    }
    frames_played_ += done;
    if (done < frames) ended_ = true;
    return done;
}

// A voice without a stream counts as finished, and so does a playback without voices.
bool Playback::finished() const {
    return std::all_of(voices.begin(), voices.end(), [](const Voice& v) { return !v.stream || v.stream->finished(); });
}

// The share of the newest playback that has been played, from 0 to 1; none when the file isn't in
// the map, which includes sounds that are fading out.
std::optional<float> sound_progress(PlayingSounds& playing, const std::string& file) {
    auto sounds = playing.lock();
    const auto found = sounds->find(file);
    if (found == sounds->end() || found->second.empty()) return std::nullopt;
    const Playback& newest = found->second.back();
    const double position =
        newest.voices.empty() ? 0.0 : std::chrono::duration<double>(newest.voices.front().player->position()).count();
    // Without a usable length there is nothing to divide by, so the sound shows as full.
    if (!newest.length || newest.length->count() == 0) return 1.0F;
    auto fraction = static_cast<float>(position / std::chrono::duration<double>(*newest.length).count());
    // Drops the whole rounds of a loop: 25 seconds into a 10-second file is 2.5, shown as 0.5.
    if (fraction > 1.0F) fraction -= static_cast<float>(static_cast<std::int64_t>(fraction));
    return fraction;
}

// ---- the player thread's work ----

SoundPlayer::SoundPlayer(std::shared_ptr<platform::AudioSystem> audio, std::shared_ptr<PlayingSounds> playing,
                         std::shared_ptr<base::GenerationSignal> sound_signal, base::Sender<SoundCommand> self)
    : audio_(std::move(audio)),
      playing_(std::move(playing)),
      sound_signal_(std::move(sound_signal)),
      self_(std::move(self)) {}

// Ends the sounds first, then gives other programs back the volumes they had.
SoundPlayer::~SoundPlayer() {
    playing_->lock()->clear();
    fading_.clear();
    restore_ducking();
}

// Asks for the session's audio on first use when the constructor was given none, and keeps it.
platform::AudioSystem& SoundPlayer::audio() {
    if (!audio_) audio_ = session_audio();
    return *audio_;
}

std::size_t SoundPlayer::files_playing() {
    return playing_->lock()->size();
}

// While anything plays or fades, waking every 100 ms lets after_step notice what has finished;
// otherwise there is little to do until a command comes.
std::chrono::milliseconds SoundPlayer::next_wait() {
    using namespace std::chrono_literals;
    if (!fading_.empty() || files_playing() != 0) return 100ms;
    return 300s;
}

// Stop ends one file's playbacks in the map but leaves those already fading; StopAll and a failed
// output clear both lists.
void SoundPlayer::handle(SoundCommand command) {
    if (auto* play_command = std::get_if<SoundCommand::Play>(&command)) {
        play(play_command->key);
    } else if (const auto* stop = std::get_if<SoundCommand::Stop>(&command)) {
        auto sounds = playing_->lock();
        sounds->erase(stop->file);  // dropping the streams stops them at once
    } else if (std::holds_alternative<SoundCommand::StopAll>(command)) {
        playing_->lock()->clear();
        fading_.clear();
    } else if (const auto* failed = std::get_if<SoundCommand::OutputFailed>(&command)) {
        (void)failed;  // every stream is stopped, whichever device broke
        playing_->lock()->clear();
        fading_.clear();
    }
}

// First settles what the press means for playbacks of the same file, then resolves the devices and
// starts a voice on each. The map's lock is released in between, so opening files and streams
// doesn't hold up sound_progress.
void SoundPlayer::play(const profiles::SoundKey& key) {
    {
        auto sounds = playing_->lock();
        auto& playbacks = (*sounds)[key.file];
        // Without this a sound that had just ended would count as playing, and the press would
        // stop it instead of starting it again.
        std::erase_if(playbacks, [](const Playback& p) { return p.finished(); });
        switch (key.mode) {
            case profiles::SoundMode::Overlap:
                // New playbacks go to the back, so the front one is the oldest; removing it makes
                // room for the eighth.
                if (playbacks.size() >= kMostPlaybacksPerFile) playbacks.erase(playbacks.begin());
                break;
            case profiles::SoundMode::Restart:
                playbacks.clear();
                break;
            case profiles::SoundMode::PlayStop:
            case profiles::SoundMode::Loop:
            case profiles::SoundMode::Hold:
                if (!playbacks.empty()) {
                    // This press ends the sound instead of starting it.
                    for (auto& playback : playbacks) {
                        for (auto& voice : playback.voices) voice.player->fade_out();
                        // Moved out of the map so that the streams live on until the fade ends;
                        // after_step drops them then.
                        fading_.push_back(std::move(playback));
                    }
                    // Destroys the vector `playbacks` refers to, so nothing may use it afterwards.
                    sounds->erase(key.file);
                    return;
                }
                break;
        }
    }

    std::vector<platform::AudioEndpoint> endpoints;
    // Devices are listed only when the key names one; the default needs no lookup.
    if (key.output || key.also) endpoints = audio().endpoints(AudioFlow::Playback);
    auto resolve = [&](const std::optional<profiles::AudioDevice>& device) -> std::optional<std::string> {
        if (!device) return std::nullopt;
        const auto matched = match_audio_devices({*device}, endpoints);
        if (matched.empty()) return std::nullopt;
        return matched.front().id;
    };
    // An output that is unset or not found falls back to the empty id, the default device. A
    // second device that isn't found is left out, as is one with the same id as the first.
    std::vector<std::string> devices{resolve(key.output).value_or("")};
    if (const auto also = resolve(key.also); also && *also != devices.front()) devices.push_back(*also);

    Playback playback;
    playback.duck = key.duck;
    for (const auto& device : devices) {
        // Every device gets its own Player, so each decodes and keeps its position independently.
        // A device that fails is logged and the others still play.
        auto voice = start_voice(device, key);
        if (!voice) {
            log::write_log_line(
                fmt::format("Sound {} on {}: {}", key.file, device_text(device), voice.error()));
            continue;
        }
        playback.length = voice->player->length();
        playback.voices.push_back(std::move(*voice));
    }
    // The empty entry made for the file above stays in the map until after_step removes it.
    if (playback.voices.empty()) return;
    (*playing_->lock())[key.file].push_back(std::move(playback));
}

tl::expected<Voice, std::string> SoundPlayer::start_voice(const std::string& device, const profiles::SoundKey& key) {
    if (device.empty() && !audio().default_endpoint(AudioFlow::Playback)) return fail("no playback device");
    // Volume is a percentage capped at 100: 80 gives 0.8, 150 gives 1.0.
    auto player = Player::open(key.file, static_cast<float>(std::min<int>(key.volume, 100)) / 100.0F,
                               key.mode == profiles::SoundMode::Loop);
    if (!player) return fail(player.error());
    auto self = self_;
    // The stream and the Voice share the Player: one takes samples from it, the other reaches its
    // position and fade. The error callback only logs and sends a command, so a stream isn't
    // destroyed from inside its own callback.
    auto stream = audio().play(device, (*player)->format(), *player, [self, device](std::string error) {
        log::write_log_line(fmt::format("Sound output {}: {}", device, error));
        self.send(SoundCommand::OutputFailed{device});
    });
    if (!stream) return fail(stream.error());
    return Voice{std::move(*player), std::shared_ptr<platform::OutputStream>(std::move(*stream))};
}

// Runs after every command and every timeout, so sounds that end by themselves are cleaned up too.
void SoundPlayer::after_step(bool had_sounds) {
    std::erase_if(fading_, [](const Playback& p) { return p.finished(); });
    auto sounds = playing_->lock();
    for (auto it = sounds->begin(); it != sounds->end();) {
        std::erase_if(it->second, [](const Playback& p) { return p.finished(); });
        it = it->second.empty() ? sounds->erase(it) : std::next(it);
    }
    // The lowest level asked for wins: 50 and 20 give 20. Fading playbacks aren't in the map, so
    // the dimming ends when the fade begins, not when it is over.
    std::optional<std::uint8_t> wanted;
    for (const auto& [file, playbacks] : *sounds) {
        for (const auto& playback : playbacks) {
            if (playback.duck && (!wanted || *playback.duck < *wanted)) wanted = playback.duck;
        }
    }
    if (!wanted) {
        restore_ducking();
    } else if (wanted != duck_level_) {
        // Volumes go back first so that the new level applies to the original ones: 0.8 dimmed to
        // 50 is 0.4, and a change to 20 should give 0.16, not 0.08.
        restore_ducking();
        apply_ducking(*wanted);
    }
    // `had_sounds` makes the step that removes the last sound signal as well; while sounds play,
    // each step signals so that progress can be followed.
    if (had_sounds || !sounds->empty()) sound_signal_->bump();
}

// Does nothing when no dimming is in force, so it may be called at any time. A stream that can't
// be set is passed over.
void SoundPlayer::restore_ducking() {
    if (!duck_level_) return;
    for (const auto& ducked : ducked_) (void)audio().set_stream_volume(ducked.index, ducked.volume);
    ducked_.clear();
    duck_level_.reset();
}

// Scales each stream's current volume: level 30 turns 0.8 into 0.24. The cap at 100 means that no
// program gets louder.
void SoundPlayer::apply_ducking(std::uint8_t level) {
    const std::string own = normalize_program_name(audio().own_program());
    const float share = static_cast<float>(std::min<int>(level, 100)) / 100.0F;
    for (const auto& stream : audio().program_streams()) {
        // Leaves this program's own streams alone, or the key's sound would be dimmed with the
        // rest.
        if (normalize_program_name(stream.program) == own) continue;
        if (audio().set_stream_volume(stream.index, share * stream.volume.volume)) {
            // Only streams whose volume was really changed are noted, with the old value for
            // restore_ducking.
            ducked_.push_back({stream.index, stream.volume.volume});
        }
    }
    duck_level_ = level;
}

void sound_thread(base::Receiver<SoundCommand> commands, std::unique_ptr<SoundPlayer> player) {
    while (true) {
        // Read before the command is handled, since a stop may empty the map.
        const bool had_sounds = player->files_playing() != 0;
        auto command = commands.receive_for(player->next_wait());
        if (command) player->handle(std::move(*command));
        player->after_step(had_sounds);
    }
}

// Goes by the last dot and ignores case: "a.b.WAV" passes, while ".wav" and "song." don't.
bool is_sound_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    // The cast matters because tolower is undefined for negative char values, which non-ASCII
    // bytes can be.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "flac" || extension == "mp3" || extension == "wav" || extension == "ogg";
}

std::vector<std::filesystem::path> sound_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms don't throw: a folder that can't be opened gives an empty list, and an
    // error on the way keeps what was found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_sound_file_name(it->path().filename().string())) files.push_back(it->path());
    }
    auto lower = [](const std::filesystem::path& p) {
        std::string text = p.string();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Compares lower-case copies, so "Zap.wav" comes after "alarm.wav" instead of before it.
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return lower(a) < lower(b); });
    return files;
}

}  // namespace corvanel::actions
