// The audio keys on the fake sound system: device and program matching, output cycling,
// microphone and volume keys, and the editor's lists.
#include "actions/audio.h"

#include <gtest/gtest.h>

#include "platform/audio/audio_fake.h"

namespace corvanel::actions {
namespace {

using platform::AudioFlow;
using platform::VolumeReading;
using profiles::Action;
using profiles::AudioDevice;

// Runs audio actions through the family built on a fake sound system, then reads the fake back to
// see what changed. The test and the family share one fake, so a default or volume set by one run
// is still there for the next run in the same test. The fixture plugs in three outputs and one
// microphone but picks no default, so tests that need one set it first. Matching, name comparison
// and the editor's lists are called directly, without the family.
struct Audio : ::testing::Test {
    std::shared_ptr<platform::FakeAudioSystem> fake = std::make_shared<platform::FakeAudioSystem>();
    // Built from the fake, so it has to stay declared after it: members are initialized in
    // declaration order.
    std::shared_ptr<ActionFamily> family = make_audio_family(fake);

    Audio() {
        fake->add_endpoint(AudioFlow::Playback, {"desk", "Speakers (2- USB Audio)"});
        fake->add_endpoint(AudioFlow::Playback, {"hdmi", "HDMI Output"});
        fake->add_endpoint(AudioFlow::Playback, {"phones", "Headphones"});
        fake->add_endpoint(AudioFlow::Recording, {"mic", "Microphone (Webcam)"});
    }
    // Turns the result round: nullopt means the action succeeded, a string is its error text. One
    // EXPECT_EQ can then check either outcome.
    std::optional<std::string> run(const Action& action) {
        auto result = family->run(action);
        if (result) return std::nullopt;
        return result.error();
    }
};

TEST_F(Audio, KeyDevicesMatchByIdThenByExactName) {
    const auto endpoints = fake->endpoints(AudioFlow::Playback);
    struct Case {
        std::vector<AudioDevice> key;
        std::vector<std::string> ids;
    };
    // An empty key stands for all endpoints in system order; otherwise the key's own order wins. A
    // stale id falls back to the name, which must match in case too, and an empty name matches
    // nothing. Two entries that reach the same device give it twice, as the last row shows.
    const std::vector<Case> cases = {
        {{}, {"desk", "hdmi", "phones"}},
        {{{"phones", ""}, {"desk", ""}}, {"phones", "desk"}},
        {{{"old-id", "HDMI Output"}}, {"hdmi"}},
        {{{"old-id", "hdmi output"}}, {}},
        {{{"old-id", ""}}, {}},
        {{{"hdmi", ""}, {"gone", "HDMI Output"}}, {"hdmi", "hdmi"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& d : match_audio_devices(c.key, endpoints)) ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids);
    }
    // The devices' current records, not the key's.
    EXPECT_EQ(match_audio_devices({{"old-id", "HDMI Output"}}, endpoints),
              (std::vector<AudioDevice>{{"hdmi", "HDMI Output"}}));
}

TEST_F(Audio, ProgramNamesMatchWithoutCaseSpacesOrExe) {
    EXPECT_TRUE(program_names_match("Firefox.EXE", "  firefox "));
    EXPECT_TRUE(program_names_match("firefox", "firefox.exe.exe"));
    // Case folding reaches past ASCII, and a no-break space is trimmed like an ordinary one.
    EXPECT_TRUE(program_names_match("ÄPFEL", "äpfel\u00A0"));
    EXPECT_FALSE(program_names_match("firefox", "firefox-esr"));
    EXPECT_EQ(normalize_program_name(" Spotify.Exe.exe "), "spotify");
}

TEST_F(Audio, OutputKeysCycleThroughTheirDevices) {
    const Action key = Action::AudioOutput{{{"desk", ""}, {"phones", ""}}};
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // The step starts from the current default's place in the key's list, not in the system's:
    // from desk it goes to phones, skipping hdmi, which the key doesn't name.
    const std::vector<Case> cases = {
        {"desk", "phones"},
        {"phones", "desk"},  // from the last back to the first
        {"hdmi", "desk"},    // a default that isn't the key's: its first device
        {std::nullopt, "desk"},
    };
    for (const auto& c : cases) {
        fake->set_default(AudioFlow::Playback, c.before);
        EXPECT_EQ(run(key), std::nullopt);
        EXPECT_EQ(fake->default_endpoint(AudioFlow::Playback), c.after) << c.before.value_or("none");
    }
    // A key with no devices walks all of them; one with a single device stays on it.
    fake->set_default(AudioFlow::Playback, "hdmi");
    // The endpoints stand as desk, hdmi, phones, so the step from hdmi lands on phones.
    EXPECT_EQ(run(Action::AudioOutput{}), std::nullopt);
    EXPECT_EQ(fake->default_endpoint(AudioFlow::Playback), "phones");
    EXPECT_EQ(run(Action::AudioOutput{{{"phones", ""}}}), std::nullopt);
    EXPECT_EQ(fake->default_endpoint(AudioFlow::Playback), "phones");
}

TEST_F(Audio, DeviceKeysFailWhenNothingOfTheirsIsPluggedIn) {
    fake->set_default(AudioFlow::Playback, "desk");
    EXPECT_EQ(run(Action::AudioOutput{{{"usb", "USB"}}}), "None of this key's playback devices are plugged in");
    EXPECT_EQ(run(Action::AudioInput{{{"usb", "USB"}}}), "None of this key's microphones are plugged in");
    // The system's own text comes back unchanged, and the default stays on desk.
    fake->fail_next_change("Access denied");
    EXPECT_EQ(run(Action::AudioOutput{{{"hdmi", ""}}}), "Access denied");
    EXPECT_EQ(fake->default_endpoint(AudioFlow::Playback), "desk");
}

TEST_F(Audio, MicrophoneKeysMuteUnmuteAndToggle) {
    fake->set_default(AudioFlow::Recording, "mic");
    auto muted = [&] { return fake->volume_of(AudioFlow::Recording, "mic").muted; };
    EXPECT_EQ(run(Action::MicMute{profiles::ToggleMode::On}), std::nullopt);
    EXPECT_TRUE(muted());
    EXPECT_EQ(run(Action::PushToTalk{}), std::nullopt);
    EXPECT_FALSE(muted());
    EXPECT_EQ(run(Action::MicMute{profiles::ToggleMode::Toggle}), std::nullopt);
    EXPECT_TRUE(muted());
    EXPECT_EQ(run(Action::MicMute{profiles::ToggleMode::Off}), std::nullopt);
    EXPECT_FALSE(muted());
    // The microphone is still plugged in; without a default recording device the key fails rather
    // than picking one.
    fake->set_default(AudioFlow::Recording, std::nullopt);
    EXPECT_EQ(run(Action::MicMute{}), "There's no microphone to mute");
}

TEST_F(Audio, VolumeKeysStepMuteAndStayInRange) {
    using profiles::VolumeChange;
    fake->set_default(AudioFlow::Playback, "desk");
    struct Case {
        VolumeReading before;
        VolumeChange change;
        VolumeReading after;
    };
    // The step of 5 is in percentage points. 0.98 up would be 1.03 and stops at 1.0; 0.02 down
    // would be -0.03 and stops at 0. Up also unmutes, while down leaves the mute as it was.
    const std::vector<Case> cases = {
        {{0.98F, true}, VolumeChange::Up, {1.0F, false}},
        {{0.02F, true}, VolumeChange::Down, {0.0F, true}},
        {{0.5F, false}, VolumeChange::Mute, {0.5F, true}},
        {{0.5F, true}, VolumeChange::Mute, {0.5F, false}},
        {{0.5F, false}, VolumeChange::Down, {0.5F - 0.05F, false}},
        // Above 100 %: up doesn't turn it down, mute and down start from it.
        {{1.2F, false}, VolumeChange::Up, {1.2F, false}},
        {{1.2F, false}, VolumeChange::Mute, {1.2F, true}},
        {{1.2F, true}, VolumeChange::Down, {1.2F - 0.05F, true}},
    };
    for (const auto& c : cases) {
        // The default output, then a program with two streams: both change, from the first's state.
        fake->set_volume_of(AudioFlow::Playback, "desk", c.before);
        EXPECT_EQ(run(Action::Volume{"", c.change, 5}), std::nullopt);
        EXPECT_EQ(fake->volume_of(AudioFlow::Playback, "desk"), c.after);

        const auto first = fake->add_stream("mpv", c.before);
        // Starts from a different reading on purpose: stepped by itself it would go from 0.1 to
        // 0.15 on an up key, not to the first stream's result.
        const auto second = fake->add_stream("MPV", {0.1F, false});
        const auto other = fake->add_stream("firefox", {0.3F, false});
        EXPECT_EQ(run(Action::Volume{"mpv.exe", c.change, 5}), std::nullopt);
        EXPECT_EQ(fake->stream_volume(first), c.after);
        EXPECT_EQ(fake->stream_volume(second), c.after);
        EXPECT_EQ(fake->stream_volume(other), (VolumeReading{0.3F, false}));
        // Streams left over would match mpv in the next case too, and its first stream would no
        // longer be the one the result is worked out from.
        for (auto index : {first, second, other}) fake->remove_stream(index);
    }
    EXPECT_EQ(run(Action::Volume{"Spotify", VolumeChange::Up, 5}), "Spotify has no sound open");
    fake->set_default(AudioFlow::Playback, std::nullopt);
    EXPECT_EQ(run(Action::Volume{"", VolumeChange::Up, 5}), "There's no playback device");
}

TEST_F(Audio, TheEditorsListsOfDevicesAndPrograms) {
    EXPECT_EQ(audio_device_list(*fake, true), (std::vector<AudioDevice>{{"mic", "Microphone (Webcam)"}}));
    EXPECT_EQ(audio_device_list(*fake, false).size(), 3U);
    for (const char* program : {"vlc", "Firefox", "firefox", "Äpfel", "mpv"}) fake->add_stream(program, {});
    // The two spellings of Firefox become one entry. Äpfel sorts after vlc, not among the A's as
    // in a dictionary.
    EXPECT_EQ(audio_app_names(*fake), (std::vector<std::string>{"Firefox", "mpv", "vlc", "Äpfel"}));
}

}  // namespace
}  // namespace corvanel::actions
