// Voicemeeter keys against the stand-in remote-control library (fake_voicemeeter): gains and
// toggles, failures, a refused log-in, and the key's face.
#include "actions/voicemeeter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "live/audio_faces.h"

namespace corvanel::actions {
namespace {

using Key = profiles::VoicemeeterStep;

// The stand-in library, opened once more to reach its test calls (the loader hands out
// the same copy the link loads).
struct FakeLibrary {
    void* handle = ::dlopen(FAKE_VOICEMEETER, RTLD_NOW | RTLD_LOCAL);
    // F has to match the exported function's real signature: dlsym gives an untyped address, so
    // the compiler can't check the call.
    template <typename F>
    F call(const char* name) {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }
    // `login` is the answer the library gives to the next log-in: 0 accepts it, -1 refuses it.
    void reset(std::int32_t login = 0) { call<void (*)(std::int32_t)>("fake_vm_reset")(login); }
    void set(const char* name, float value) { call<void (*)(const char*, float)>("fake_vm_set")(name, value); }
    void set_text(const char* name, const char* text) {
        call<void (*)(const char*, const char*)>("fake_vm_set_text")(name, text);
    }
    float get(const char* name) { return call<float (*)(const char*)>("fake_vm_get")(name); }
    void refuse(bool reads, bool writes) { call<void (*)(int, int)>("fake_vm_refuse")(reads, writes); }
};

// The fake's values live in the one loaded copy of the library and would carry over between tests,
// so each test starts with a reset. The link logs in on its first press, not when it is built,
// which leaves a test time to change the log-in answer.
struct Voicemeeter : ::testing::Test {
    FakeLibrary fake;
    VoicemeeterLink link{FAKE_VOICEMEETER};
    Voicemeeter() {
        EXPECT_NE(fake.handle, nullptr) << ::dlerror();
        fake.reset();
    }
};

TEST_F(Voicemeeter, GainMovesWithinItsRangeAndEveryOtherControlToggles) {
    struct Case {
        Key key;
        float before;
        float after;
    };
    // Gain is recognised in any case and kept between -60 and 12: 10 + 3 stops at 12, and 11 - 100
    // stops at -60. Any other control is a switch that ignores the step: 0.7 counts as on and
    // becomes 0, 0.2 counts as off and becomes 1. "gains" is such a switch, not a gain.
    const std::vector<Case> cases = {
        {{"Strip[0]", "Gain", 3}, 10, 12},
        {{"Strip[0]", "gain", -100}, 11, -60},
        {{"Strip[0]", "GAIN", 6}, -3, 3},
        // The control is trimmed before it is judged, as it is for the library's name.
        {{" Strip[0] ", " gain ", 2}, 1, 3},
        {{"Strip[0]", "Mute", 0}, 0, 1},
        {{"Strip[0]", "Mute", 0}, 1, 0},
        {{"Strip[0]", "Mute", 0}, 0.7F, 0},
        {{"Strip[0]", "gains", 5}, 0.2F, 1},
    };
    for (const auto& c : cases) {
        // The value is stored under the trimmed name, since that is the one the link asks the
        // library for.
        const std::string name = "Strip[0]." + std::string(c.key.control == " gain " ? "gain" : c.key.control);
        fake.set(name.c_str(), c.before);
        EXPECT_TRUE(link.press(c.key)) << c.key.control;
        EXPECT_EQ(fake.get(name.c_str()), c.after) << c.key.control << " from " << c.before;
    }
}

TEST_F(Voicemeeter, FailuresSayWhatWentWrong) {
    // The explicit length of 9 keeps the zero byte inside the string; without it the name would
    // end at "Strip". The library takes C strings and would see only that part, so the link
    // refuses the name.
    EXPECT_EQ(link.press({std::string("Strip\0[0]", 9), "Gain", 1}).error(),
              "That Voicemeeter setting has an odd name");
    // Bus[9].Gain was never set, so the read before the change already fails.
    EXPECT_EQ(link.press({"Bus[9]", "Gain", 1}).error(), "Voicemeeter didn't answer about Bus[9].Gain; is it running?");
    // Needs a value so that the read succeeds and the refused write is what gets reported.
    fake.set("Bus[1].Mute", 0);
    fake.refuse(false, true);
    EXPECT_EQ(link.press({"Bus[1]", "Mute", 0}).error(), "Voicemeeter didn't take Bus[1].Mute");

    VoicemeeterLink missing{"/nowhere/libVoicemeeterRemote64.so"};
    EXPECT_EQ(missing.press({"Bus[1]", "Mute", 0}).error(), "Voicemeeter isn't installed");
    // A bare file name, which dlopen would look for along the loader's search path, ends in the
    // same message as an absent file.
    VoicemeeterLink relative{"libVoicemeeterRemote64.so"};
    EXPECT_EQ(relative.press({"Bus[1]", "Mute", 0}).error(), "Voicemeeter isn't installed");
}

TEST_F(Voicemeeter, ARefusedLogInLeavesTheLinkEmptyForGood) {
    fake.reset(-1);
    EXPECT_EQ(link.press({"Bus[1]", "Mute", 0}).error(), "Voicemeeter isn't installed");
    // The library would accept a log-in now, but the link keeps its first failure and doesn't try
    // again.
    fake.reset(0);
    EXPECT_EQ(link.press({"Bus[1]", "Mute", 0}).error(), "Voicemeeter isn't installed");
}

TEST_F(Voicemeeter, TheFaceShowsTheValueUnderTheStripsName) {
    // Rounds to zero and must show as "0 dB", without a minus sign.
    fake.set("Strip[0].gain", -0.2F);
    fake.set("Strip[1].Gain", -7.6F);
    fake.set_text("Strip[1].Label", "  Mic  ");
    fake.set("Bus[7].MUTE", 1);
    fake.set("Strip[2].A1", 1);
    fake.set("Strip[x].B2", 0);
    fake.set("Strip[3].Gain", 0);
    fake.set_text("Strip[3].Label", "Mic\xFF ");
    struct Case {
        Key key;
        std::optional<std::string> value, title;
        bool stripe;
    };
    // A gain shows its rounded value; a switch shows no value, only a stripe when it is on. The
    // title is the trimmed label or, without one, the number counted from 1, so Bus[7] is "Bus 8";
    // an index that isn't a number stays as it is. Strip[5].Gain was never set, which gives the
    // dash and the plain title.
    const std::vector<Case> cases = {
        {{"Strip[0]", "gain", 0}, "0 dB", "Strip 1", false},
        {{"Strip[1]", "Gain", 0}, "-8 dB", "Mic", false},
        {{"Strip[1]", " Gain ", 0}, "-8 dB", "Mic", false},
        {{" Bus[7] ", " MUTE ", 0}, std::nullopt, "Bus 8", true},
        {{"Bus[7]", "MUTE", 0}, std::nullopt, "Bus 8", true},
        {{"Strip[2]", "A1", 0}, std::nullopt, "Strip 3 → A1", true},
        {{"Strip[x]", "B2", 0}, std::nullopt, "Strip x → B2", false},
        {{"Strip[5]", "Gain", 0}, "—", "Voicemeeter", false},
        {{"Strip[3]", "Gain", 0}, "0 dB", "Mic\uFFFD", false},
    };
    for (const auto& c : cases) {
        const auto face = live::voicemeeter_face(link, c.key);
        EXPECT_EQ(face.value, c.value) << c.key.target;
        EXPECT_EQ(face.face_title, c.title) << c.key.target;
        EXPECT_EQ(face.stripe.has_value(), c.stripe) << c.key.target;
    }
}

}  // namespace
}  // namespace corvanel::actions
