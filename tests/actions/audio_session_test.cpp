// The sound system against a real PulseAudio server that this test program starts (see
// tests/support/pulse.h), with every effect confirmed by the server's own tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "actions/audio.h"
#include "actions/sound.h"
#include "live/mic_meter.h"
#include "pulse.h"
#include "temp_dir.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;
using testing::run_command;
using testing::RunningProgram;

// Only the output comes back, not the exit status, so a command the server refused shows up in a
// later expectation.
std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return run_command(args).output;
}

// The tools end their answers with a newline, which would spoil an exact comparison.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Waits up to 5 s for `done`.
template <typename Done>
bool eventually(Done done) {
    // 100 tries with 50 ms between them make the 5 s; the time `done` itself takes comes on top.
    // `done` runs many times, and some callers use it to drive the player as well.
    for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One more try, so that the last sleep isn't wasted.
    return done();
}

// A value of `sox {file} -n stat` over the file without the silence at either end, such as
// "Maximum amplitude".
double sox_stat(const std::filesystem::path& file, const std::string& name) {
    // The silence effect as used here trims only the start, so the sound is reversed, trimmed
    // again and turned back. Anything below 1 % of full scale counts as silence. The stat effect
    // reports on standard error, hence the redirection. The path stands in single quotes and so
    // must not contain one.
    const auto result = run_command({"sh", "-c",
                                     "sox '" + file.string() +
                                         "' -n silence 1 0.01 1% reverse silence 1 0.01 1% reverse stat 2>&1"});
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // The name must have the same inner spaces as sox prints, which is why callers write "RMS
        // amplitude".
        if (line.starts_with(name)) return std::stod(line.substr(line.find(':') + 1));
    }
    // A fatal assertion can't be used in a function that returns a value. The failure recorded
    // here fails the test whatever the caller makes of the -1.
    ADD_FAILURE() << "sox gave no " << name << ":\n" << result.output;
    return -1;
}

// How many recording streams the server lists on the input "tone_mic".
int streams_on_tone_mic() {
    std::string index;
    std::istringstream sources(pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        // The tabs on both sides make this match the whole name field, not a longer name that
        // contains it. The index before the first tab is kept because the second listing refers to
        // inputs by index.
        if (line.find("\ttone_mic\t") != std::string::npos) index = line.substr(0, line.find('\t'));
    }
    int count = 0;
    std::istringstream outputs(pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
        const auto first = line.find('\t');
        // Compares the second field. In "7\t3\t…" the first tab is at 1 and the next at 3, so
        // substr(2, 3 - 1 - 1) gives "3".
        if (first != std::string::npos && line.substr(first + 1, line.find('\t', first + 1) - first - 1) == index) {
            ++count;
        }
    }
    return count;
}

// Each test gets its own sound system, player and folder, but the server is shared. Defaults,
// volumes and mutes outlive a test, so each test sets the ones it depends on or puts back what it
// changed.
struct Session : ::testing::Test {
    std::shared_ptr<platform::AudioSystem> audio = platform::make_pulse_audio_system();
    testing::TempDir dir;
    std::shared_ptr<PlayingSounds> playing = std::make_shared<PlayingSounds>();
    std::pair<base::Sender<core::SoundCommand>, base::Receiver<core::SoundCommand>> channel =
        base::make_channel<core::SoundCommand>();
    // Declared last because it is built from the members above, which must exist first.
    SoundPlayer player{audio, playing, base::new_redraw_signal(), channel.first};

    // A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(testing::pulse_ready()); }

    // Records outputs two and one (into "two.wav" and "one.wav") while `play` runs.
    template <typename Play>
    void record(Play play) {
        // Levels in the recording are compared with those of the file, so a volume left by an
        // earlier test must not count.
        pactl({"set-sink-volume", "two", "100%"});
        RunningProgram chosen(
            {"parec", "-d", "two.monitor", "--latency-msec=20", "--file-format=wav", (dir / "two.wav").string()});
        RunningProgram other(
            {"parec", "-d", "one.monitor", "--latency-msec=20", "--file-format=wav", (dir / "one.wav").string()});
        // Gives both recorders time to connect before the first sound; the pause after `play` lets
        // the last samples reach the files. The extra silence doesn't matter, since sox_stat trims
        // it.
        std::this_thread::sleep_for(300ms);
        // A failed ASSERT inside `play` leaves only that lambda, so the recorders are still
        // stopped in order.
        play();
        std::this_thread::sleep_for(300ms);
        chosen.stop();
        other.stop();
    }

    // A 440 Hz tone at half of full scale.
    std::filesystem::path tone(double seconds) {
        // The name is fixed, so a second tone in the same test overwrites the first.
        const auto file = dir / "tone.wav";
        EXPECT_EQ(run_command({"sox", "-n", "-r", "48000", "-c", "2", file.string(), "synth",
                               std::to_string(seconds), "sine", "440", "vol", "0.5"})
                      .status,
                  0);
        return file;
    }
};

TEST_F(Session, ListsDevicesWithoutMonitorsAndSwitchesTheDefault) {
    EXPECT_EQ(audio->endpoints(AudioFlow::Playback),
              (std::vector<platform::AudioEndpoint>{{"one", "One"}, {"two", "Two"}}));
    EXPECT_EQ(audio->endpoints(AudioFlow::Recording),
              (std::vector<platform::AudioEndpoint>{{"silent", "Silent"}, {"tone_mic", "Tone"}}));

    pactl({"set-default-sink", "one"});
    // The second entry's id matches no output, so it has to be found by its name "Two", which
    // leads to the id "two". The second switch then wraps round to the first entry.
    const std::vector<profiles::AudioDevice> outputs{{"one", ""}, {"gone", "Two"}};
    ASSERT_TRUE(cycle_default_device(*audio, outputs, AudioFlow::Playback));
    EXPECT_EQ(trimmed(pactl({"get-default-sink"})), "two");
    ASSERT_TRUE(cycle_default_device(*audio, outputs, AudioFlow::Playback));
    EXPECT_EQ(trimmed(pactl({"get-default-sink"})), "one");

    pactl({"set-default-source", "silent"});
    // An empty list means going through all the inputs, here from "silent" to "tone_mic".
    ASSERT_TRUE(cycle_default_device(*audio, {}, AudioFlow::Recording));
    EXPECT_EQ(trimmed(pactl({"get-default-source"})), "tone_mic");
    EXPECT_EQ(audio->default_endpoint(AudioFlow::Recording), "tone_mic");

    // A monitor made the default input isn't a microphone.
    pactl({"set-default-source", "one.monitor"});
    EXPECT_EQ(audio->default_endpoint(AudioFlow::Recording), std::nullopt);
    EXPECT_EQ(set_mic_mute(*audio, MicChange::Toggle).error(), "There's no microphone to mute");
}

TEST_F(Session, ChangesAProgramsVolumeAndMute) {
    // Hides the fixture's player. Zeros from /dev/zero give a silent stream that doesn't end by
    // itself.
    RunningProgram player({"pacat", "--playback", "-d", "one", "/dev/zero"});
    // The stream appears some time after the program starts, hence the wait. The capitals check
    // that a program's name matches in either case.
    ASSERT_TRUE(eventually([&] { return read_volume(*audio, "PACAT").has_value(); }));
    ASSERT_TRUE(change_volume(*audio, {"pacat", profiles::VolumeChange::Down, 50}));
    // 50 down from the 100 % the stream starts with.
    EXPECT_NE(pactl({"list", "sink-inputs"}).find("/  50% /"), std::string::npos) << pactl({"list", "sink-inputs"});
    ASSERT_TRUE(change_volume(*audio, {"pacat", profiles::VolumeChange::Mute, 5}));
    EXPECT_NE(pactl({"list", "sink-inputs"}).find("Mute: yes"), std::string::npos);

    // The default output's volume the same way.
    pactl({"set-default-sink", "two"});
    pactl({"set-sink-volume", "two", "80%"});
    // An empty program name means the default output: 80 + 10 = 90.
    ASSERT_TRUE(change_volume(*audio, {"", profiles::VolumeChange::Up, 10}));
    EXPECT_NE(pactl({"get-sink-volume", "two"}).find("/  90% /"), std::string::npos);
    // A volume above 100 % is kept by a mute.
    pactl({"set-sink-volume", "two", "150%"});
    // If muting wrote back a volume capped at 100 %, the next line would find 100 instead of 150.
    ASSERT_TRUE(change_volume(*audio, {"", profiles::VolumeChange::Mute, 10}));
    EXPECT_NE(pactl({"get-sink-volume", "two"}).find("/ 150% /"), std::string::npos) << pactl({"get-sink-volume", "two"});
    EXPECT_EQ(trimmed(pactl({"get-sink-mute", "two"})), "Mute: yes");
    // The server keeps the mute after this test, and later tests that record "two" reset its
    // volume but not its mute.
    pactl({"set-sink-mute", "two", "0"});
    pactl({"set-sink-volume", "two", "100%"});
    EXPECT_EQ(change_volume(*audio, {"nothing", profiles::VolumeChange::Up, 5}).error(), "nothing has no sound open");
}

TEST_F(Session, MutesTheMicrophone) {
    pactl({"set-default-source", "silent"});
    // Toggle can give "yes" only from a known unmuted start.
    pactl({"set-source-mute", "silent", "0"});
    ASSERT_TRUE(set_mic_mute(*audio, MicChange::Toggle));
    EXPECT_EQ(trimmed(pactl({"get-source-mute", "silent"})), "Mute: yes");
    ASSERT_TRUE(set_mic_mute(*audio, MicChange::Unmute));
    EXPECT_EQ(trimmed(pactl({"get-source-mute", "silent"})), "Mute: no");
}

TEST_F(Session, MetersTheDefaultMicrophone) {
    pactl({"set-default-source", "tone_mic"});
    pactl({"set-sink-volume", "two", "100%"});
    // What plays on "two" is heard on "tone_mic". Twenty seconds outlast both waits below, which
    // take about 5 s each at most.
    RunningProgram tone_player({"paplay", "-d", "two", tone(20).string()});
    auto meter = audio->open_peak_meter("tone_mic");
    ASSERT_NE(meter, nullptr);
    // The server lists the meter's stream on that input.
    EXPECT_EQ(streams_on_tone_mic(), 1);
    float peak = 0;
    EXPECT_TRUE(eventually([&] {
        // Keeps the highest reading, since early ones may come before the tone arrives; a missing
        // reading counts as 0. The tone peaks at 0.5, so 0.4 leaves a margin.
        peak = std::max(peak, meter->peak().value_or(0));
        return peak > 0.4F;
    }));
    EXPECT_EQ(live::mic_level_from_peak(peak), 9) << peak;
    meter.reset();
    // Destroying the meter must end its recording stream, but the server may list it a moment
    // longer.
    EXPECT_TRUE(eventually([&] { return streams_on_tone_mic() == 0; }));
}

TEST_F(Session, PlaysASoundOnTheChosenOutputOnly) {
    const auto sound = tone(1);
    record([&] {
        player.handle(core::SoundCommand::Play{{sound.string(), profiles::SoundMode::PlayStop, 100,
                                                profiles::AudioDevice{"two", ""}, std::nullopt, std::nullopt}});
        ASSERT_EQ(player.files_playing(), 1U);
        EXPECT_TRUE(eventually([&] {
            // Nothing else drives the player in this test, so the wait has to step it.
            player.after_step(true);
            return player.files_playing() == 0;
        }));
    });
    EXPECT_NEAR(sox_stat(dir / "two.wav", "Maximum amplitude"), 0.5, 0.05);
    // What was heard is the sound itself, at full level, not cut short.
    EXPECT_NEAR(sox_stat(dir / "two.wav", "RMS     amplitude"), sox_stat(sound, "RMS     amplitude"), 0.01);
    // Playing at the wrong sample rate would show here: 48000 Hz samples played at 44100 Hz turn
    // 440 Hz into about 404, far outside the margin of 10.
    EXPECT_NEAR(sox_stat(dir / "two.wav", "Rough   frequency"), sox_stat(sound, "Rough   frequency"), 10);
    EXPECT_NEAR(sox_stat(dir / "two.wav", "Length (seconds)"), 1.0, 0.05);
    EXPECT_LT(sox_stat(dir / "one.wav", "Maximum amplitude"), 0.001);
}

TEST_F(Session, ASecondPressFadesTheSoundOutPromptly) {
    const auto sound = tone(5);
    double pressed_at = 0;  // seconds of the sound handed to the server at the second press
    record([&] {
        const core::SoundCommand press = core::SoundCommand::Play{
            {sound.string(), profiles::SoundMode::Loop, 100, profiles::AudioDevice{"two", ""}, std::nullopt,
             std::nullopt}};
        player.handle(press);
        // Progress is a fraction of the five-second tone, so times 5 gives seconds; the wait ends
        // at a fraction of 0.1 or more.
        ASSERT_TRUE(eventually([&] { return sound_progress(*playing, sound.string()).value_or(0) * 5 >= 0.5; }));
        // Read again just before the press, because the sound has played on since the wait. From
        // 0.5 s, the recording should last about 0.6 s.
        pressed_at = sound_progress(*playing, sound.string()).value_or(0) * 5;
        player.handle(press);
        // A sound that is fading out no longer counts as playing.
        EXPECT_EQ(player.files_playing(), 0U);
        std::this_thread::sleep_for(3s);  // the null output may lag behind
    });
    // What was handed over before the press, then the 100 ms fade: far from five seconds.
    EXPECT_NEAR(sox_stat(dir / "two.wav", "Length (seconds)"), pressed_at + 0.1, 0.15);
}

TEST_F(Session, ASoundThatDucksTurnsOtherProgramsDownUntilItEnds) {
    RunningProgram other({"pacat", "--playback", "-d", "one", "/dev/zero"});
    ASSERT_TRUE(eventually([&] { return read_volume(*audio, "pacat").has_value(); }));
    // The volume line of the stream of the program `binary`.
    auto volume_of = [&](const std::string& binary) {
        const auto listing = pactl({"list", "sink-inputs"});
        const auto at = listing.find("application.process.binary = \"" + binary + "\"");
        if (at == std::string::npos) return std::string("none");
        // In the server's listing a stream's volume comes before its properties, so the search
        // goes backwards from the program's name to the nearest volume line.
        const auto volume = listing.rfind("Volume:", at);
        return listing.substr(volume, listing.find('\n', volume) - volume);
    };
    auto volume_of_other = [&] { return volume_of("pacat"); };
    // Raised above 100 %, which it gets back when the ducking ends.
    for (const auto& stream : audio->program_streams()) {
        if (stream.program == "pacat") pactl({"set-sink-input-volume", std::to_string(stream.index), "150%"});
    }
    // The whole line is kept, so that the last check can ask for exactly the same volume again.
    const auto before = volume_of_other();
    ASSERT_NE(before.find("/ 150% /"), std::string::npos) << before;
    // The final 30 turns other programs down to 30 % of their own volume: 150 × 0.30 = 45. The
    // sound plays on "two" and the other program on "one", so ducking reaches across outputs.
    player.handle(core::SoundCommand::Play{
        {tone(1).string(), profiles::SoundMode::PlayStop, 100, profiles::AudioDevice{"two", ""}, std::nullopt, 30}});
    player.after_step(true);
    EXPECT_NE(volume_of_other().find("/  45% /"), std::string::npos) << volume_of_other();
    // This program's own stream plays on at full volume.
    EXPECT_NE(volume_of(audio->own_program()).find("/ 100% /"), std::string::npos) << volume_of(audio->own_program());
    EXPECT_TRUE(eventually([&] {
        player.after_step(true);
        return player.files_playing() == 0;
    }));
    EXPECT_EQ(volume_of_other(), before);
}

TEST(SessionConnection, CallersAtTheSameTimeShareOneConnection) {
    // This test has no fixture, so it checks for the server itself.
    ASSERT_TRUE(testing::pulse_ready());
    const auto audio = platform::make_pulse_audio_system();
    std::vector<std::thread> callers;
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed, and the joins come before the result is read.
    std::vector<std::size_t> found(6);
    for (std::size_t i = 0; i < found.size(); ++i) {
        callers.emplace_back([&, i] { found[i] = audio->endpoints(AudioFlow::Playback).size(); });
    }
    for (auto& caller : callers) caller.join();
    // Each of the six callers must see both outputs, "one" and "two".
    EXPECT_EQ(found, std::vector<std::size_t>(6, 2));
}

// A sound of a few samples that tells when it has given its last one.
struct ShortSource final : platform::PcmSource {
    // Atomic because the test polls it while the sound system may call read on another thread.
    std::atomic<bool> ended{false};
    std::size_t read(float* out, std::size_t frames) override {
        // The exchange sets the flag and tells whether it was set before: the first call gives
        // samples, each later one gives 0.
        if (ended.exchange(true)) return 0;
        const std::size_t given = std::min<std::size_t>(frames, 48);
        // Two floats a frame, one for each channel.
        std::fill(out, out + given * 2, 0.0F);
        return given;  // fewer than asked: the end
    }
};

TEST_F(Session, AStreamStoppedWhileItDrainsIsLeftAlone) {
    // Stopping a stream whose last samples are still being played must not leave the
    // server's late answer about them pointing at the stopped stream.
    for (int round = 0; round < 5; ++round) {
        // The outcome depends on timing, so several rounds give the late answer more chances to
        // arrive at a bad moment.
        auto source = std::make_shared<ShortSource>();
        auto stream = audio->play("two", {}, source, [](std::string) {});
        ASSERT_TRUE(stream) << stream.error();
        // Polls every millisecond, for about 5 s at most, to stop the stream right after its last
        // samples were handed over. The 50 ms steps of `eventually` could miss the draining.
        for (int i = 0; i < 5000 && !source->ended.load(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(source->ended.load());
        // Resets the pointer inside the expected, which destroys the stream itself.
        stream->reset();
        // Time for the server's answer to arrive while the stream is already gone.
        std::this_thread::sleep_for(200ms);
    }
    // The sound system still answers.
    EXPECT_EQ(audio->endpoints(AudioFlow::Playback).size(), 2U);
}

TEST_F(Session, UnpluggingTheOutputStopsEverySound) {
    testing::World world;  // for the log
    // The command prints the new module's index, which is needed to unload it again; an empty
    // answer means it wasn't loaded.
    const auto module = trimmed(pactl({"load-module", "module-null-sink", "sink_name=three"}));
    ASSERT_FALSE(module.empty());
    // A looping sound doesn't end by itself, so only the lost output can stop it.
    player.handle(core::SoundCommand::Play{{tone(10).string(), profiles::SoundMode::Loop, 100,
                                            profiles::AudioDevice{"three", ""}, std::nullopt, std::nullopt}});
    ASSERT_EQ(player.files_playing(), 1U);

    // Takes the output away under the playing sound. It also restores the two outputs that other
    // tests count on.
    pactl({"unload-module", module});
    // The failure comes back through the channel the player was given. Nothing else reads it here,
    // so the test receives the command and hands it to the player itself.
    auto failed = channel.second.receive_for(5s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, core::SoundCommand(core::SoundCommand::OutputFailed{"three"}));
    player.handle(std::move(*failed));
    EXPECT_EQ(player.files_playing(), 0U);
    ASSERT_EQ(world.log().size(), 1U);
    // Only the start is compared, since the reason after it isn't fixed by this test.
    EXPECT_TRUE(world.log()[0].starts_with("Sound output three: ")) << world.log()[0];
}

}  // namespace
}  // namespace corvanel::actions
