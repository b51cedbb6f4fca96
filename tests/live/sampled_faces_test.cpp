// Statistics, now playing and script faces built from hand-made live state.
#include "live/sampled_faces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "../actions/world.h"
#include "live/faces.h"
#include "live/live_state.h"

namespace corvanel::live {
namespace {

using profiles::StatMetric;
using testing::action;

// Writes samples, histories, drives and script results straight into the live state, then checks
// the faces that live_key_face() makes of them. No poller runs, so what a test puts in is just
// what the face reads. Each lock is let go before a face is built, since building it reads the
// same state.
constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};

struct SampledFaces : ::testing::Test {
    testing::World world;
    SampledFaces() { install_live_state(*world.shared); }
    LiveState& state() { return *world.shared->action().live; }
    render::KeyFace face_of(std::string_view json) {
        const profiles::Action a = action(json);
        return live_key_face(*world.shared, &a, 0, 1);
    }
    std::pair<std::string, std::string> texts(std::string_view json) {
        const auto face = face_of(json);
        return {face.value.value_or("<none>"), face.face_title.value_or("<none>")};
    }
};

TEST_F(SampledFaces, StatisticsInTheirFixedPointFormats) {
    {
        auto s = state().samples.lock();
        s->cpu = 37.5;  // a tie rounds to even, as fixed-point formatting does
        s->cpu_clock = 3.456;
        s->cpu_power = 12.6;
        s->memory = 75.0;
        s->gpu = 99.5;
        s->gpu_temperature = 54.2;
        s->gpu_clock = 1800;
        s->gpu_memory_clock = 1000.4;
        s->vram = 2.147483648;
        s->network_in = 2345678;
        s->network_out = 999;
    }
    using P = std::pair<std::string, std::string>;
    // The CPU temperature was left unset and shows a dash. 99.5 is a tie and goes to the even 100.
    // The network key puts the received rate in its value and the sent one in its title.
    const std::vector<std::pair<std::string_view, P>> cases = {
        {"cpu", P{"38%", "CPU"}},
        {"cpuClock", P{"3.46", "CPU GHz"}},
        {"cpuPower", P{"13 W", "CPU"}},
        {"cpuTemp", P{"—", "CPU °C"}},
        {"memory", P{"75%", "RAM"}},
        {"gpu", P{"100%", "GPU"}},
        {"gpuTemp", P{"54°", "GPU"}},
        {"gpuClock", P{"1800", "GPU MHz"}},
        {"gpuMemClock", P{"1000", "VRAM MHz"}},
        {"vram", P{"2.1G", "VRAM"}},
        {"network", P{"↓2.3M", "↑999B"}},
    };
    for (const auto& [metric, expected] : cases) {
        EXPECT_EQ(texts(fmt::format(R"({{"type": "stat", "metric": "{}"}})", metric)), expected) << metric;
    }
    // Missing samples show a dash; a network key with only the received rate keeps it.
    {
        auto s = state().samples.lock();
        *s = Samples{};
        s->network_in = 1500;
    }
    EXPECT_EQ(texts(R"({"type": "stat", "metric": "cpu"})"), (P{"—", "CPU"}));
    EXPECT_EQ(texts(R"({"type": "stat", "metric": "network"})"), (P{"↓2K", "—"}));
}

TEST(FormatRate, StepsOfAThousand) {
    // The unit is picked before rounding, so 999'999 gives 1000K and not 1.0M. From a million up
    // there is one decimal, below it none; 1500 is a tie at 1.5 and goes to the even 2.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0B"}, {999, "999B"}, {1500, "2K"}, {999'999, "1000K"}, {2'345'678, "2.3M"}, {1.5e9, "1.5G"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(format_rate(rate), text) << rate;
}

TEST_F(SampledFaces, DiskKeysByMountPoint) {
    constexpr std::uint64_t GiB = 1ULL << 30;
    // "/" has half a GiB of 100 free, under a tenth, so it gets the red stripe. For "/huge", 2^63
    // × 10 is a multiple of 2^64: in 64 bits it would wrap to 0 and look like a full drive.
    state().samples.lock()->drives = {
        {"/", "", GiB / 2, 100 * GiB},
        {"/home", "Home", static_cast<std::uint64_t>(9.96 * GiB), 50 * GiB},
        {"/HOME", "", GiB, 2 * GiB},
        {"/data", "", static_cast<std::uint64_t>(999.6 * GiB), 9000 * GiB},
        {"/media/big", "", 1500 * GiB, 15000 * GiB},  // exactly a tenth free: no stripe
        {"/huge", "", 1ULL << 63, ~0ULL},             // no overflow in free × 10
    };
    struct Case {
        std::string drive;
        std::string value;
        std::string title;
        bool red;
    };
    // The units are powers of 1024: 1500 GiB is 1.46 TiB and shows as 1.5T, and 2^63 bytes are
    // 8388608 TiB. "/Data" finds "/data" by the case-blind match, and the title keeps the name as
    // the key wrote it.
    const std::vector<Case> cases = {
        {"", "512M", "/ free", true},  // no drive named: the root
        {"/home", "10.0G", "/home free", false},
        {"/HOME", "1.0G", "/HOME free", false},  // the exact name wins over a case-blind one
        {"/Data", "1000G", "/Data free", false},
        {"/media/big", "1.5T", "/media/big free", false},
        {"/huge", "8388608.0T", "/huge free", false},
        {"/nowhere", "—", "/nowhere free", false},
    };
    for (const auto& c : cases) {
        const auto face =
            face_of(fmt::format(R"({{"type": "stat", "metric": "disk", "drive": "{}"}})", c.drive));
        EXPECT_EQ(face.value, c.value) << c.drive;
        EXPECT_EQ(face.face_title, c.title) << c.drive;
        EXPECT_EQ(face.stripe == kRed, c.red) << c.drive;
    }
}

TEST_F(SampledFaces, Graphs) {
    auto set_history = [&](StatMetric metric, std::deque<double> samples) {
        (*state().histories.lock())[metric] = std::move(samples);
    };
    set_history(StatMetric::Cpu, {50});
    EXPECT_TRUE(face_of(R"({"type": "stat", "metric": "cpu", "graph": true})").graph.empty());  // one sample
    // Percentages are divided by 100 and not by the peak, which would give 1.0 and 0.5 here.
    set_history(StatMetric::Cpu, {50, 25});
    EXPECT_EQ(face_of(R"({"type": "stat", "metric": "cpu", "graph": true})").graph,
              (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(face_of(R"({"type": "stat", "metric": "cpu"})").graph.empty());  // not asked for
    // Clock rates are divided by the highest sample, 4. A NaN doesn't count for that peak but
    // keeps its place in the graph.
    set_history(StatMetric::CpuClock, {1, std::nan(""), 4});
    const auto clock_graph = face_of(R"({"type": "stat", "metric": "cpuClock", "graph": true})").graph;
    ASSERT_EQ(clock_graph.size(), 3u);
    EXPECT_EQ(clock_graph[0], 0.25f);
    EXPECT_EQ(clock_graph[2], 1.0f);
    // The peak is 0 here, and dividing by it would give NaN; the graph has to stay flat at 0.
    set_history(StatMetric::Network, {0, 0, 0});
    EXPECT_EQ(face_of(R"({"type": "stat", "metric": "network", "graph": true})").graph,
              (std::vector<float>{0, 0, 0}));
    // Two samples would be enough, but this metric has no graph.
    set_history(StatMetric::CpuTemp, {1, 2});
    EXPECT_TRUE(face_of(R"({"type": "stat", "metric": "cpuTemp", "graph": true})").graph.empty());
}

TEST_F(SampledFaces, NowPlayingAndScripts) {
    const auto cover = render::share(render::Image(2, 2, render::Image::rgb));
    state().samples.lock()->now_playing = NowPlaying{"Song", cover, false};
    auto face = face_of(R"({"type": "nowPlaying"})");
    EXPECT_EQ(face.face_title, "Song");
    EXPECT_EQ(face.face_picture, cover);  // shared, not copied
    EXPECT_EQ(face.face_glyph, "music");
    EXPECT_TRUE(face.dimmed);  // paused

    const auto script = R"({"type": "script", "command": "status", "args": ["a"]})";
    // Building this face also makes the script's entry, which the block below relies on when it
    // takes begin().
    EXPECT_EQ(face_of(script).value, "…");  // no result yet
    {
        auto scripts = state().scripts.lock();
        scripts->begin()->second.result = ScriptResult{"Hello", render::Rgb{0x3D, 0xD6, 0x8C}};
    }
    // The same JSON leads to the same entry, so the result put in by hand shows up.
    face = face_of(script);
    EXPECT_EQ(face.value, "Hello");
    EXPECT_EQ(face.face_background, (render::Rgb{0x3D, 0xD6, 0x8C}));
}

}  // namespace
}  // namespace corvanel::live
