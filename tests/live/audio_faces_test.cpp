// Audio device, microphone and volume faces, the microphone meter and its thread's sleep,
// and the poller's audio readings.
#include "live/audio_faces.h"

#include <gtest/gtest.h>

#include <limits>

#include "../actions/world.h"
#include "counting_clock.h"
#include "live/faces.h"
#include "live/mic_meter.h"
#include "platform/audio/audio_fake.h"

namespace corvanel::live {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;
using profiles::AudioDevice;

constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};

// A general word such as Speakers, Microphone or Line In gives way to the text in parentheses,
// whatever its case; a name of its own, such as Studio Monitors, stays and loses the parentheses.
// A leading number and dash, as in "2- ", is cut, but "- Thing" has no number and stays whole.
// "Line  In" with two spaces isn't taken for the general phrase.
TEST(ShortDeviceName, KeepsWhatTellsTheDeviceApart) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"Speakers (2- USB Audio Device)", "USB Audio Device"},
        {"  headphones  (Realtek(R) Audio)", "Realtek(R) Audio"},
        {"Studio Monitors (Realtek)", "Studio Monitors"},
        {"  HDMI Output  ", "HDMI Output"},
        {"Microphone (Webcam- C920)", "Webcam- C920"},
        {"MICROPHONE ARRAY (Intel)", "Intel"},
        {"Line In (Rear)", "Rear"},
        {"Line  In (Rear)", "Line  In"},
        {"Headset (12- Arctis)", "Arctis"},
        {"Speakers (- Thing)", "- Thing"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(short_device_name(name), shown) << name;
}

// A key with one device shows that device, plugged in or not, with a stripe only while it is the
// default. A key with none or several shows the default instead and has no stripe, even when the
// default is one of its own. If the default is unknown or not among the endpoints, such a key has
// no title.
TEST(AudioDeviceFace, NamesTheKeysDeviceOrTheDefault) {
    const std::vector<AudioDevice> endpoints{{"desk", "Speakers (2- Desk)"}, {"phones", "Headphones (Arctis)"}};
    const AudioDevice desk{"desk", "Speakers (2- Desk)"};
    // Missing from the endpoints, so its title can only come from the name stored in the key.
    const AudioDevice unplugged{"usb", "Speakers (3- USB Dongle)"};
    struct Case {
        std::vector<AudioDevice> key;
        std::vector<AudioDevice> endpoints;
        std::optional<std::string> default_id;
        std::optional<std::string> title;
        bool stripe;
    };
    const std::vector<Case> cases = {
        {{desk}, endpoints, "desk", "Desk", true},
        {{desk}, endpoints, "phones", "Desk", false},
        {{unplugged}, endpoints, "desk", "USB Dongle", false},
        {{desk}, endpoints, std::nullopt, "Desk", false},
        {{unplugged}, {}, std::nullopt, "USB Dongle", false},
        {{desk, unplugged}, endpoints, "phones", "Arctis", false},
        {{desk, unplugged}, endpoints, "desk", "Desk", false},
        {{}, endpoints, "phones", "Arctis", false},
        {{desk, unplugged}, endpoints, std::nullopt, std::nullopt, false},
        {{desk, unplugged}, {}, "desk", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto face = audio_device_face(c.key, c.endpoints, c.default_id);
        EXPECT_EQ(face.face_title, c.title) << c.key.size() << " " << c.default_id.value_or("none");
        EXPECT_EQ(face.stripe, c.stripe ? std::optional<render::Rgb>(kGreen) : std::nullopt);
        EXPECT_FALSE(face.value || face.meter || face.face_glyph);
    }
}

// A mute of 0 means live, 1 muted and 2 no microphone. Level 7 is passed in every case, so an
// empty meter shows that the level is dropped unless the microphone is live. Muted brings the
// glyph on both kinds of key, but the stripe only on the one that isn't push-to-talk.
TEST(MicrophoneFace, ShowsTheStateAndTheLevel) {
    struct Case {
        bool push_to_talk;
        std::uint8_t mute;
        std::string title;
        std::optional<std::uint8_t> meter;
        bool glyph, stripe;
    };
    const std::vector<Case> cases = {
        {false, 2, "No mic", std::nullopt, false, false}, {true, 2, "No mic", std::nullopt, false, false},
        {false, 1, "Muted", std::nullopt, true, true},    {true, 1, "Hold to talk", std::nullopt, true, false},
        {false, 0, "Mic on", 7, false, false},            {true, 0, "Talking", 7, false, false},
    };
    for (const auto& c : cases) {
        const auto face = microphone_face(c.push_to_talk, c.mute, 7);
        EXPECT_EQ(face.face_title, c.title);
        EXPECT_EQ(face.meter, c.meter) << c.title;
        EXPECT_EQ(face.face_glyph.has_value(), c.glyph) << c.title;
        EXPECT_EQ(face.stripe.has_value(), c.stripe) << c.title;
    }
}

// Full scale is ten segments, and each 6 dB below it takes one away, to the nearest segment. A
// peak of 0.1 is -20 dB, 3.33 segments down, which leaves 6.67 and shows as 7; 0.01 is -40 dB,
// leaves 3.33 and shows as 3. Peaks above 1 stop at 10, and negative or NaN peaks give 0.
TEST(MicLevel, IsSixDecibelsASegment) {
    const std::vector<std::pair<float, int>> cases = {
        {1.0F, 10}, {0.5F, 9}, {0.1F, 7}, {0.01F, 3}, {0.001F, 0}, {0.0F, 0}, {-1.0F, 0}, {2.0F, 10}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& [peak, level] : cases) EXPECT_EQ(mic_level_from_peak(peak), level) << peak;
}

// Two microphones with different peaks, so the level tells which one is measured: 0.5 on the
// webcam gives 9 and 0.1 on the headset gives 7. world and fake must stay declared ahead of meter,
// because members are built in declaration order and meter takes both.
struct Meter : ::testing::Test {
    testing::World world;
    std::shared_ptr<platform::FakeAudioSystem> fake = std::make_shared<platform::FakeAudioSystem>();
    MicMeter meter{world.shared, fake};

    Meter() {
        install_live_state(*world.shared);
        fake->add_endpoint(AudioFlow::Recording, {"webcam", "Webcam"});
        fake->add_endpoint(AudioFlow::Recording, {"headset", "Headset"});
        fake->set_default(AudioFlow::Recording, "webcam");
        fake->set_peak("webcam", 0.5F);
        fake->set_peak("headset", 0.1F);
    }
    LiveState& state() { return *world.shared->action().live; }
    // Drawing the face is what asks for the level: it renews the three seconds during which the
    // meter is wanted. The returned face doesn't matter here.
    void show_key() {
        const profiles::Action key = profiles::Action::MicMute{};
        live_key_face(*world.shared, &key, 0, 1);
    }
    std::uint8_t level() { return state().mic_level.load(); }
    // Each tick runs before its 100 ms pass, so ten ticks cover one second and are sure to include
    // a whole-second one.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            meter.tick();
            world.clock->advance(100ms);
        }
    }
};

TEST_F(Meter, MeasuresOnlyWhileAMicrophoneKeyIsShown) {
    ticks(5);
    EXPECT_EQ(fake->open_meters(), 0);
    EXPECT_EQ(level(), 0);

    show_key();
    ticks(10);  // the meter is taken on the next whole second's tick
    EXPECT_EQ(fake->open_meters(), 1);
    EXPECT_EQ(level(), 9);

    // The default microphone changes: followed within a second.
    fake->set_default(AudioFlow::Recording, "headset");
    show_key();
    ticks(10);
    EXPECT_EQ(level(), 7);
    // Still one: the webcam's meter is given up when the headset's is taken.
    EXPECT_EQ(fake->open_meters(), 1);

    // Three seconds after the last face, the level drops and the meter goes.
    const auto seen = world.shared->action().mic_signal->generation();
    // One of the three seconds has passed since the last face, so these four seconds run well past
    // the end.
    ticks(40);
    EXPECT_EQ(level(), 0);
    EXPECT_EQ(fake->open_meters(), 0);
    // One step only: the drop to zero is signalled once, not again on each idle tick.
    EXPECT_EQ(world.shared->action().mic_signal->generation(), seen + 1);
}

TEST_F(Meter, TheThreadSleepsUntilAMicrophoneKeyIsShownAndAgainAfterwards) {
    // Wraps the world's clock to count sleeps, and is put in place before the thread starts so
    // that the first sleep is counted too. Time still moves only through world.clock.
    auto clock = std::make_shared<testing::CountingClock>(world.clock);
    world.shared->action().clock = clock;
    start_mic_meter(world.shared, fake);
    // Waiting for the sleep is how the test keeps in step with the thread. Advancing the clock
    // earlier would race with a thread that hasn't gone to sleep yet.
    clock->wait_for_sleep(1);
    world.clock->advance(10s);
    EXPECT_EQ(clock->sleeps, 1);  // no tick: waiting for a key, not for the clock
    EXPECT_EQ(clock->waits_for_bell, 1);

    // The face rings the bell: the meter is taken and read at once.
    show_key();
    // A second sleep means the thread has finished its tick, so the meter and the level can be
    // read.
    clock->wait_for_sleep(2);
    EXPECT_EQ(fake->open_meters(), 1);
    EXPECT_EQ(level(), 9);

    // Ten ticks a second while wanted; three seconds after the last face the level drops,
    // the meter goes, and the thread sleeps again.
    for (int i = 0; i < 50 && clock->waits_for_bell < 2; ++i) {
        // Counted before the advance, so the sleep that follows this tick can't be missed. The
        // limit of 50 rounds is five seconds, enough for the three-second wait, and keeps a thread
        // that never goes idle from hanging the test.
        const int before = clock->sleeps;
        world.clock->advance(100ms);
        clock->wait_for_sleep(before + 1);
    }
    EXPECT_EQ(clock->waits_for_bell, 2);
    EXPECT_EQ(level(), 0);
    EXPECT_EQ(fake->open_meters(), 0);
    const int asleep = clock->sleeps;
    world.clock->advance(10s);
    EXPECT_EQ(clock->sleeps, asleep);
}

// The key is shown again before each tick, so the level stays wanted for the whole three seconds
// and only the lack of a microphone keeps it at zero. As the level never changes, the signal isn't
// raised.
TEST_F(Meter, WithoutAMicrophoneTheLevelStaysZero) {
    fake->set_default(AudioFlow::Recording, std::nullopt);
    const auto seen = world.shared->action().mic_signal->generation();
    for (int i = 0; i < 30; ++i) {
        show_key();
        ticks(1);
    }
    EXPECT_EQ(level(), 0);
    EXPECT_EQ(world.shared->action().mic_signal->generation(), seen);
}

// The bool argument picks the direction: false is playback, true is recording. No default
// recording device is set at first, so the mute reads 2 although a webcam exists, and turns to 0
// once the webcam is the default.
TEST(AudioReadings, GiveThePollerDevicesDefaultsVolumesAndTheMicrophone) {
    auto fake = std::make_shared<platform::FakeAudioSystem>();
    fake->add_endpoint(AudioFlow::Playback, {"desk", "Desk"});
    fake->add_endpoint(AudioFlow::Recording, {"webcam", "Webcam"});
    fake->set_default(AudioFlow::Playback, "desk");
    fake->set_volume_of(AudioFlow::Playback, "desk", {0.25F, true});
    fake->add_stream("MPV", {0.5F, false});
    const auto readings = make_audio_readings(fake);
    EXPECT_EQ(readings->endpoints(false), (std::vector<AudioDevice>{{"desk", "Desk"}}));
    EXPECT_EQ(readings->endpoints(true), (std::vector<AudioDevice>{{"webcam", "Webcam"}}));
    EXPECT_EQ(readings->default_endpoint(false), "desk");
    EXPECT_EQ(readings->default_endpoint(true), std::nullopt);
    EXPECT_EQ(readings->microphone_mute(), 2);
    fake->set_default(AudioFlow::Recording, "webcam");
    EXPECT_EQ(readings->microphone_mute(), 0);
    // The empty name stands for the default playback device, not for a program.
    const auto master = readings->read_volume("");
    ASSERT_TRUE(master);
    EXPECT_EQ(master->volume, 0.25F);
    EXPECT_EQ(master->muted, 1);
    // Found as the stream "MPV": neither letter case nor the .exe ending counts in the match.
    const auto mpv = readings->read_volume("mpv.exe");
    ASSERT_TRUE(mpv);
    EXPECT_EQ(mpv->volume, 0.5F);
    EXPECT_EQ(mpv->muted, 0);
    EXPECT_FALSE(readings->read_volume("vlc"));
}

TEST(VolumeFace, ShowsTheProgramsVolumeOrMute) {
    LiveState state;
    {
        // The guard lives in its own block, so the samples are unlocked again before volume_face
        // reads them.
        auto samples = state.samples.lock();
        samples->volumes[""] = {0.456F, 0};
        samples->volumes["spotify.exe"] = {0.3F, 1};
        samples->volumes["vlc"] = {0.0F, 2};
    }
    struct Case {
        std::string_view app;
        std::string title, value;
        bool stripe;
    };
    // 0.456 rounds to 46%. Muted hides the percentage, and a mute of 2 shows a dash just as a
    // missing sample does. Samples are found by the lower-case name, so "Spotify.exe" finds
    // "spotify.exe". In titles .exe and .EXE are cut as often as they occur at the end, which
    // turns "mpv.EXE.exe" into "mpv", but the mixed-case "Game.Exe" stays whole.
    const std::vector<Case> cases = {
        {"", "System", "46%", false},
        {"Spotify.exe", "Spotify", "Muted", true},
        {"vlc", "vlc", "—", false},
        {"mpv.EXE.exe", "mpv", "—", false},  // not sampled yet
        {"Game.Exe", "Game.Exe", "—", false},
    };
    for (const auto& c : cases) {
        const auto face = volume_face(state, c.app);
        EXPECT_EQ(face.face_title, c.title);
        EXPECT_EQ(face.value, c.value) << c.app;
        EXPECT_EQ(face.stripe.has_value(), c.stripe) << c.app;
    }
}

}  // namespace
}  // namespace corvanel::live

namespace corvanel::live {
namespace {

// Follows two keys from shared state to finished face, through live_key_face rather than the
// single face functions.
TEST(LiveKeyFaces, AudioKeysAreDrawnFromTheSamples) {
    testing::World world;
    install_live_state(*world.shared);
    auto& state = *world.shared->action().live;
    {
        auto samples = state.samples.lock();
        samples->output_endpoints = {{"desk", "Speakers (2- Desk)"}};
        samples->default_output = "desk";
        samples->mic_mute = 0;
    }
    state.mic_level = 6;
    // The key stores no name for its device, so "Desk" has to come from the endpoint with the same
    // id.
    const profiles::Action output = profiles::Action::AudioOutput{{{"desk", ""}}};
    const profiles::Action push = profiles::Action::PushToTalk{};
    const auto output_face = live_key_face(*world.shared, &output, 0, 1);
    EXPECT_EQ(output_face.face_title, "Desk");
    EXPECT_TRUE(output_face.stripe);
    const auto push_face = live_key_face(*world.shared, &push, 0, 1);
    EXPECT_EQ(push_face.face_title, "Talking");
    EXPECT_EQ(push_face.meter, 6);
    // Drawing leaves behind the time until which the level is wanted, which starts at zero.
    EXPECT_GT(state.mic_wanted_until.load(), 0U);
}

}  // namespace
}  // namespace corvanel::live
