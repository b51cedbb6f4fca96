// The sound player on the fake sound system: play modes, fades, devices and volume, ducking,
// a broken output, and files that aren't sounds refused unread.
#include "actions/sound.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/audio/audio_fake.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using core::SoundCommand;
using platform::AudioFlow;
using profiles::SoundKey;
using profiles::SoundMode;

constexpr int kRate = 1000;  // one frame per millisecond keeps the arithmetic plain

// A mono WAV file of `ms` milliseconds whose every sample is 0.5.
void write_wav(const std::filesystem::path& file, int ms) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    // Float samples store 0.5 exactly, so the level checks see only what the player did to it. At
    // kRate, `ms` milliseconds are also `ms` frames.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // On failure the assertion leaves the function before the null handle is used; it can do so
    // only because write_wav returns void.
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    const std::vector<float> samples(static_cast<std::size_t>(ms), 0.5F);
    sf_writef_float(out, samples.data(), ms);
    sf_close(out);
}

// Unless told otherwise, a key plays at full volume on the default device, with no second device
// and no ducking of other programs.
SoundKey key(std::string file, SoundMode mode, std::uint8_t volume = 100,
             std::optional<profiles::AudioDevice> output = {}, std::optional<profiles::AudioDevice> also = {},
             std::optional<std::uint8_t> duck = {}) {
    return {std::move(file), mode, volume, std::move(output), std::move(also), duck};
}

// A player on the fake sound system, driven directly from the test's thread. The order of the
// members matters: the player is built from fake, playing and the channel's sender, and the file
// names need world's folder. The player's own messages arrive at channel.second.
struct Sounds : ::testing::Test {
    testing::World world;
    std::shared_ptr<platform::FakeAudioSystem> fake = std::make_shared<platform::FakeAudioSystem>();
    std::shared_ptr<PlayingSounds> playing = std::make_shared<PlayingSounds>();
    std::pair<base::Sender<SoundCommand>, base::Receiver<SoundCommand>> channel = base::make_channel<SoundCommand>();
    SoundPlayer player{fake, playing, base::new_redraw_signal(), channel.first};
    std::string short_sound = (world.dir / "short.wav").string();  // 100 ms
    std::string long_sound = (world.dir / "long.wav").string();    // 1 s

    Sounds() {
        fake->add_endpoint(AudioFlow::Playback, {"desk", "Desk"});
        fake->add_endpoint(AudioFlow::Playback, {"phones", "Headphones"});
        fake->set_default(AudioFlow::Playback, "desk");
        write_wav(short_sound, 100);
        write_wav(long_sound, 1000);
    }

    // Handles one command and does the work that follows a step, so its effects can be checked as
    // soon as this returns.
    void command(SoundCommand c) {
        player.handle(std::move(c));
        player.after_step(true);
    }
    void press(SoundKey key) { command(SoundCommand::Play{std::move(key)}); }
    // Time moves first and after_step follows, so that it sees the streams that ended in the
    // meantime.
    void advance(std::chrono::milliseconds ms) {
        fake->advance(ms);
        player.after_step(true);
    }
    // Counts the copies of a file in the shared map, under its lock. A sound that is fading out
    // has already left the map and isn't counted, though its stream may still be open.
    std::size_t playbacks(const std::string& file) {
        auto sounds = playing->lock();
        const auto found = sounds->find(file);
        return found == sounds->end() ? 0 : found->second.size();
    }
    // One entry for each stream started since the test began, in the order they started. Closed
    // streams stay in the list as false, so positions don't shift.
    std::vector<bool> open_streams() {
        std::vector<bool> open;
        for (const auto& p : fake->played()) open.push_back(p.open && !p.finished);
        return open;
    }
};

TEST_F(Sounds, ASecondPressFadesOutWhatPlaysInsteadOfStartingIt) {
    // These three modes share the rule that a press on a playing sound ends it.
    for (const SoundMode mode : {SoundMode::PlayStop, SoundMode::Loop, SoundMode::Hold}) {
        press(key(long_sound, mode));
        advance(50ms);
        press(key(long_sound, mode));
        EXPECT_EQ(playbacks(long_sound), 0U);  // gone from the map at once
        // The fade takes about 100 ms, so 110 ms sees it through.
        advance(110ms);
        const auto played = fake->played().back();
        EXPECT_TRUE(played.finished);
        // Full level, then a fade of about 100 ms down to silence.
        ASSERT_GE(played.samples.size(), 140U);
        // Frame 40 lies within the 50 ms before the second press, so it must still have the file's
        // full level.
        EXPECT_FLOAT_EQ(played.samples[40], 0.5F);
        EXPECT_LT(played.samples.back(), 0.01F);
        // Sorted when read backwards means that the level never rises from the first sample to the
        // last, so the fade has no jumps upwards.
        EXPECT_TRUE(std::is_sorted(played.samples.rbegin(), played.samples.rend()));
        // The next press starts it again.
        press(key(long_sound, mode));
        EXPECT_EQ(playbacks(long_sound), 1U);
        // Clears the sound just started, so that the next mode's first press starts one instead of
        // fading this one.
        command(SoundCommand::StopAll{});
    }
    // Once a sound has ended, a press plays it again.
    press(key(short_sound, SoundMode::PlayStop));
    advance(150ms);
    EXPECT_EQ(playbacks(short_sound), 0U);
    press(key(short_sound, SoundMode::PlayStop));
    EXPECT_EQ(playbacks(short_sound), 1U);
}

TEST_F(Sounds, TheThreadWakesSoonWhileASoundFadesOut) {
    // With nothing playing or fading, the thread may sleep for the long interval.
    EXPECT_EQ(player.next_wait(), 300s);
    press(key(long_sound, SoundMode::PlayStop));
    EXPECT_EQ(player.next_wait(), 100ms);
    press(key(long_sound, SoundMode::PlayStop));  // fades out; nothing is left in the map
    EXPECT_EQ(playbacks(long_sound), 0U);
    EXPECT_EQ(player.next_wait(), 100ms);  // the fading stream still has to be closed
    // Moves past the fade; the after_step inside closes the finished stream, which lets the wait
    // go back to 300 s.
    advance(150ms);
    EXPECT_FALSE(fake->played().back().open);
    EXPECT_EQ(player.next_wait(), 300s);
}

TEST_F(Sounds, OverlapKeepsEightCopiesAndRestartKeepsOne) {
    // The ninth press makes room by ending the oldest copy, so the first stream is closed and the
    // eight after it stay open.
    for (int i = 0; i < 9; ++i) press(key(long_sound, SoundMode::Overlap));
    EXPECT_EQ(playbacks(long_sound), 8U);
    EXPECT_EQ(open_streams(), (std::vector<bool>{false, true, true, true, true, true, true, true, true}));

    command(SoundCommand::StopAll{});
    for (int i = 0; i < 3; ++i) press(key(short_sound, SoundMode::Restart));
    EXPECT_EQ(playbacks(short_sound), 1U);
    const auto open = open_streams();
    // Counts over all twelve streams of this test: StopAll closed the first nine, and each restart
    // closed the copy before it.
    EXPECT_EQ(std::count(open.begin(), open.end(), true), 1);
}

TEST_F(Sounds, HoldStopsAtOnceOnReleaseAndStopLeavesOtherFilesAlone) {
    press(key(long_sound, SoundMode::Hold));
    press(key(short_sound, SoundMode::PlayStop));
    // Stopping a file that isn't playing does nothing, not even to the sounds that are.
    command(SoundCommand::Stop{"not-playing.wav"});
    EXPECT_EQ(open_streams(), (std::vector<bool>{true, true}));
    // No time passes before the check, so Stop has to end the stream within the command itself,
    // unlike the fade of a second press.
    command(SoundCommand::Stop{long_sound});
    EXPECT_EQ(playbacks(long_sound), 0U);
    EXPECT_EQ(open_streams(), (std::vector<bool>{false, true}));
}

TEST_F(Sounds, ALoopStreamsTheFileAgainAndAgain) {
    const std::string tiny = (world.dir / "tiny.wav").string();
    write_wav(tiny, 50);
    press(key(tiny, SoundMode::Loop));
    // Two full rounds of 50 ms and 20 ms of the third, which is 20 / 50 = 0.4 of the file.
    advance(120ms);
    // The third round at 40 % of the sound's length.
    EXPECT_NEAR(sound_progress(*playing, tiny).value_or(-1), 0.4F, 1e-4);
    advance(1000ms);
    EXPECT_EQ(playbacks(tiny), 1U);
    // 120 + 1000 frames came out of a 50-frame file, so the rounds follow each other without a
    // gap.
    EXPECT_EQ(fake->played().back().samples.size(), 1120U);
    EXPECT_FALSE(sound_progress(*playing, short_sound));
}

TEST_F(Sounds, TheKeysDevicesAndVolume) {
    struct Case {
        std::optional<profiles::AudioDevice> output, also;
        std::uint8_t volume;
        std::vector<std::string> devices;
        float level;
    };
    // A device whose id is unknown is looked for by its name: "gone" with the name Headphones
    // plays on phones. Volumes above 100 count as 100, and 50 halves 0.5 to 0.25. When both
    // devices turn out to be the same one, it gets a single stream, and a second device that can't
    // be found adds none.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 100, {"desk"}, 0.5F},
        {profiles::AudioDevice{"usb", "USB"}, std::nullopt, 255, {"desk"}, 0.5F},  // unplugged: the default
        {profiles::AudioDevice{"gone", "Headphones"}, profiles::AudioDevice{"desk", ""}, 50, {"phones", "desk"}, 0.25F},
        {profiles::AudioDevice{"phones", ""}, profiles::AudioDevice{"x", "Headphones"}, 0, {"phones"}, 0.0F},
        {std::nullopt, profiles::AudioDevice{"usb", ""}, 100, {"desk"}, 0.5F},
    };
    for (const auto& c : cases) {
        // The fake also lists the streams of earlier cases, so only those from this position on
        // belong to this press.
        const auto before = fake->played().size();
        press(key(long_sound, SoundMode::Overlap, c.volume, c.output, c.also));
        advance(10ms);
        const auto played = fake->played();
        std::vector<std::string> devices;
        for (auto p = played.begin() + static_cast<std::ptrdiff_t>(before); p != played.end(); ++p) {
            devices.push_back(p->device);
            // Ten frames have been played by now, so frame 5 exists; at() would throw if the
            // stream had produced fewer than six.
            EXPECT_FLOAT_EQ(p->samples.at(5), c.level);
        }
        EXPECT_EQ(devices, c.devices);
        command(SoundCommand::StopAll{});
    }
}

TEST_F(Sounds, DuckingFollowsTheLowestLevelAndSparesThisProgram) {
    const auto browser = fake->add_stream("firefox", {0.8F, false});
    const auto own = fake->add_stream("corvanel", {1.0F, false});
    press(key(short_sound, SoundMode::Overlap, 100, {}, {}, 30));
    press(key(long_sound, SoundMode::Overlap, 100, {}, {}, 60));
    // Two sounds ask for 30 and 60 percent, and the lower wins: 0.8 * 0.3 = 0.24. Both factors
    // apply to the volume the stream had at first, so they don't multiply: when the first sound
    // ends it becomes 0.48, and after the second it is 0.8 again.
    EXPECT_FLOAT_EQ(fake->stream_volume(browser)->volume, 0.8F * 0.3F);
    EXPECT_FLOAT_EQ(fake->stream_volume(own)->volume, 1.0F);
    advance(150ms);  // the level-30 sound has ended
    EXPECT_FLOAT_EQ(fake->stream_volume(browser)->volume, 0.8F * 0.6F);
    // 1150 ms in all, which is past the end of the one-second sound.
    advance(1000ms);
    EXPECT_FLOAT_EQ(fake->stream_volume(browser)->volume, 0.8F);
}

TEST_F(Sounds, ABrokenOutputStopsEverySound) {
    // One sound plays on phones and one on the default desk, so that the break hits only the first
    // directly.
    press(key(long_sound, SoundMode::PlayStop, 100, profiles::AudioDevice{"phones", ""}));
    press(key(short_sound, SoundMode::PlayStop));
    fake->break_streams("phones");
    // The break is reported as a command on the player's own channel. Nothing stops until that
    // command is handled, so the test passes it on itself.
    auto failed = channel.second.receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, SoundCommand(SoundCommand::OutputFailed{"phones"}));
    command(std::move(*failed));
    EXPECT_TRUE(playing->lock()->empty());
    // The desk stream is stopped as well, although its own device still works.
    EXPECT_EQ(open_streams(), (std::vector<bool>{false, false}));
    EXPECT_EQ(world.log(), std::vector<std::string>{"Sound output phones: Connection terminated"});
}

TEST_F(Sounds, FilesThatArentSoundsAreRefusedUnread) {
    const auto dir = world.dir.path();
    // Opening a pipe that nobody writes to can block for good, so the kind of file has to be
    // checked before it is opened.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.wav");
    // The lambda creates the empty file before resize_file runs, which needs an existing one. It
    // grows to one byte over the limit without any data being written.
    std::filesystem::resize_file(
        [&] {
            testing::write_file(dir / "huge.wav", "");
            return dir / "huge.wav";
        }(),
        kMaxSoundFileBytes + 1);
    // A regular file of acceptable size, so it passes those checks and fails only when taken as a
    // sound. The wording of that reason is left open below.
    testing::write_file(dir / "notes.wav", "not a sound at all");
    for (const char* name : {"pipe.wav", "folder.wav", "huge.wav", "missing.wav", "notes.wav"}) {
        press(key((dir / name).string(), SoundMode::PlayStop));
    }
    const auto log = world.log();
    // Stops the test here if a line is missing, because the checks below index the log directly.
    ASSERT_EQ(log.size(), 5U);
    const std::string on = " on the default device: ";
    EXPECT_EQ(log[0], "Sound " + (dir / "pipe.wav").string() + on + "Not a regular file");
    EXPECT_EQ(log[1], "Sound " + (dir / "folder.wav").string() + on + "Not a regular file");
    EXPECT_EQ(log[2], "Sound " + (dir / "huge.wav").string() + on + "File too large");
    EXPECT_EQ(log[3], "Sound " + (dir / "missing.wav").string() + on + "No such file or directory");
    EXPECT_TRUE(log[4].starts_with("Sound " + (dir / "notes.wav").string() + on)) << log[4];
    EXPECT_TRUE(playing->lock()->empty());
    EXPECT_TRUE(fake->played().empty());

    // Now the file is good and the device is what's missing; the log line keeps the same form.
    fake->set_default(AudioFlow::Playback, std::nullopt);
    press(key(short_sound, SoundMode::PlayStop));
    EXPECT_EQ(world.log().back(), "Sound " + short_sound + on + "no playback device");
}

TEST(SoundFiles, AreKnownByTheirExtensionInAnyCase) {
    for (const char* name : {"a.MP3", "b.flac", "c.Wav", "d.ogg", "x.y.ogg"}) EXPECT_TRUE(is_sound_file_name(name)) << name;
    // A name that is nothing but ".wav" has no extension, and in "a.mp3.txt" only the last one
    // counts.
    for (const char* name : {".wav", "..", "wav", "a.txt", "a.mp3.txt", "a."}) EXPECT_FALSE(is_sound_file_name(name)) << name;

    testing::TempDir dir;
    // Created out of order, with a hidden name and a text file among them, so the result shows
    // both the filtering and the sorting.
    for (const char* name : {"b.wav", "A.mp3", ".ogg", "c.txt"}) testing::write_file(dir / name, "");
    EXPECT_EQ(sound_files(dir.path()), (std::vector<std::filesystem::path>{dir / "A.mp3", dir / "b.wav"}));
}

}  // namespace
}  // namespace corvanel::actions
