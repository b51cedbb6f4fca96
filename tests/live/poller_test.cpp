// The live poller over a fixture /proc tree, fake players and real script programs.
#include "live/poller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "../actions/world.h"
#include "counting_clock.h"
#include "live/faces.h"
#include "live/live_state.h"
#include "live/scripts.h"
#include "render/codec.h"

namespace corvanel::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::action;

// Drives LivePoller one tick at a time, on a clock that the tests move by hand, over a small /proc
// tree, a fake player and real shell scripts. show() both marks a key as wanted and returns its
// face, so a test shows a key, ticks, then shows it again to see the sample. A wish runs out when
// its key isn't shown for a few seconds. Scripts finish in real time, which is why all_results()
// waits for them. One test runs the poller's thread instead, and the last checks the parsing of
// script output by itself.
struct Poller : ::testing::Test {
    testing::World world;
    std::shared_ptr<platform::FakeMediaSessions> media = std::make_shared<platform::FakeMediaSessions>();
    std::unique_ptr<LivePoller> poller;

    Poller() {
        install_live_state(*world.shared);
        // 250 of 1000 kB available means 750 in use, the 75% that the memory key shows.
        testing::write_file(world.dir / "root/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
        testing::write_file(world.dir / "root/proc/self/mountinfo",
                            "22 1 259:2 / / rw - ext4 /dev/sda2 rw\n");
        // Fixed figures keep the disk key from depending on the machine's own disk.
        auto stats = std::make_shared<platform::LinuxSystemStats>(world.dir / "root", [](const fs::path&) {
            return platform::SpaceFigures{5, 100};
        });
        poller = std::make_unique<LivePoller>(
            world.shared,
            PollerSources{stats, media, std::make_shared<platform::LinuxCaptureRunner>(), nullptr});
    }
    LiveState& state() { return *world.shared->action().live; }
    render::KeyFace show(std::string_view json) {
        const profiles::Action a = action(json);
        return live_key_face(*world.shared, &a, 0, 1);
    }
    // One second on, one tick.
    void tick() {
        world.clock->advance(1s);
        poller->tick();
    }
};

TEST_F(Poller, SamplesOnlyWhatShownKeysWant) {
    media->set(platform::MediaInfo{"Song", "Artist", "", true});
    // Put in by hand and not by a shown key, so the entry is there but the poller must leave it
    // alone.
    state().scripts.lock()->emplace(
        "x\x01", ScriptEntry{"x\x01", "/nonexistent/x", {}, std::nullopt, 1, 1, 0, 0, false});
    poller->tick();
    // No key asked for anything: nothing is read, no script runs.
    EXPECT_FALSE(state().samples.lock()->memory);
    EXPECT_EQ(media->calls(), 0);
    EXPECT_FALSE(state().scripts.lock()->begin()->second.running);

    show(R"({"type": "stat", "metric": "memory"})");
    poller->tick();
    EXPECT_EQ(show(R"({"type": "stat", "metric": "memory"})").value, "75%");
    EXPECT_EQ(media->calls(), 0);  // nobody shows the track
    EXPECT_TRUE(state().samples.lock()->drives.empty());
    EXPECT_FALSE(state().samples.lock()->now_playing);

    show(R"({"type": "nowPlaying"})");
    show(R"({"type": "stat", "metric": "disk"})");
    show(R"({"type": "volume", "app": "Player.exe"})");
    poller->tick();
    EXPECT_EQ(media->calls(), 1);
    EXPECT_EQ(show(R"({"type": "nowPlaying"})").face_title, "Song");
    const auto disk = show(R"({"type": "stat", "metric": "disk"})");
    EXPECT_EQ(disk.value, "0M");
    EXPECT_EQ(disk.face_title, "/ free");
    // The app name is stored in lower case: "Player.exe" is found as "player.exe".
    EXPECT_EQ(state().samples.lock()->volumes.at("player.exe").muted, 2);  // no audio backend: unknown

    // 3 s later only the memory key is still shown: the rest stops.
    for (int i = 0; i < 3; ++i) {
        show(R"({"type": "stat", "metric": "memory"})");
        tick();
    }
    EXPECT_FALSE(state().samples.lock()->now_playing);
    EXPECT_TRUE(state().samples.lock()->drives.empty());
    EXPECT_TRUE(state().samples.lock()->volumes.empty());
    EXPECT_TRUE(state().wanted_volumes.lock()->empty());
}

TEST_F(Poller, TheThreadSleepsWhileNoLiveKeyIsShown) {
    // Counts the thread's sleeps, and goes in before the thread starts so that the first one is
    // counted too.
    auto clock = std::make_shared<testing::CountingClock>(world.clock);
    world.shared->action().clock = clock;
    auto stats = std::make_shared<platform::LinuxSystemStats>(world.dir / "root", [](const fs::path&) {
        return platform::SpaceFigures{5, 100};
    });
    std::jthread thread([this, stats](std::stop_token stop) {
        live_poller_thread(world.shared, PollerSources{stats, media, nullptr, nullptr}, stop);
    });
    // The first sleep shows that the thread has started and found no key; only then does moving
    // the clock prove anything.
    clock->wait_for_sleep(1);
    world.clock->advance(10s);
    EXPECT_EQ(clock->sleeps, 1);  // waiting for a key, not ticking
    EXPECT_EQ(clock->waits_for_bell, 1);

    // A shown key wakes it at once, and it samples every second while the key stays.
    show(R"({"type": "stat", "metric": "memory"})");
    // The next sleep begins only after the sample was taken, so memory can be checked right away.
    clock->wait_for_sleep(2);
    EXPECT_EQ(state().samples.lock()->memory, 75.0);
    // The key isn't shown again, so its wish runs out within these ten seconds. Reading sleeps
    // before the clock moves keeps a wake-up that comes at once from being missed.
    for (int i = 0; i < 10 && clock->waits_for_bell < 2; ++i) {
        const int before = clock->sleeps;
        world.clock->advance(1s);
        clock->wait_for_sleep(before + 1);
    }
    EXPECT_EQ(clock->waits_for_bell, 2);  // the key gone, asleep again
    // The thread is joined when the jthread goes out of scope, while clock and stats, declared
    // before it, still exist.
    thread.request_stop();
}

TEST_F(Poller, HistoriesKeepTheLastSixtySamples) {
    // Round i leaves 1000 - i kB available, so i / 10 percent is used: 0 in the first round, 0.1
    // in the second, 6.0 in the last. The key is shown each time, or it would stop being sampled.
    for (int i = 0; i < 61; ++i) {
        testing::write_file(world.dir / "root/proc/meminfo",
                            fmt::format("MemTotal: 1000 kB\nMemAvailable: {} kB\n", 1000 - i));
        show(R"({"type": "stat", "metric": "memory"})");
        tick();
    }
    auto histories = state().histories.lock();
    const auto& memory = histories->at(profiles::StatMetric::Memory);
    ASSERT_EQ(memory.size(), 60u);
    EXPECT_DOUBLE_EQ(memory.front(), 0.1);  // the very first sample (0 %) is gone
    EXPECT_DOUBLE_EQ(memory.back(), 6.0);
    EXPECT_FALSE(histories->contains(profiles::StatMetric::Cpu));  // never sampled
}

TEST_F(Poller, CoversAreReadOncePerTrackFromLocalFilesOnly) {
    // Twice as wide as high and with alpha, so the 128 by 64 RGB result shows that the ratio is
    // kept and the alpha dropped.
    render::Image picture(256, 128, render::Image::rgba);
    picture.fill(200, 10, 10);
    const fs::path cover = world.dir / "my cover.png";
    testing::write_file(cover,
                        std::string_view(reinterpret_cast<const char*>(render::encode_png(picture)->data()),
                                         render::encode_png(picture)->size()));
    // The space in the file name is written as %20 and has to be decoded before the file is
    // opened.
    const std::string address = "file://" + (world.dir / "my%20cover.png").string();
    media->set(platform::MediaInfo{"Track", "Band", address, true});
    show(R"({"type": "nowPlaying"})");
    tick();
    const auto first = show(R"({"type": "nowPlaying"})").face_picture;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 128u);
    EXPECT_EQ(first->height(), 64u);
    EXPECT_EQ(first->channels(), render::Image::rgb);
    EXPECT_EQ(first->pixel(10, 10)[0], 200);
    tick();
    EXPECT_EQ(show(R"({"type": "nowPlaying"})").face_picture, first);  // the same picture, not read again

    const std::string long_title(1 << 20, 't');
    // Among these are web addresses, the real cover's path on another host, an endless device, a
    // directory and a missing file.
    const std::vector<std::string> refused = {
        "http://127.0.0.1:9/cover.png",
        "https://example.invalid/c.jpg",
        "file://otherhost" + cover.string(),
        "file:///dev/zero",
        "file://" + world.dir.path().string(),
        "file://" + (world.dir / "data").string(),
        "file:///nonexistent.png",
    };
    for (const auto& hostile : refused) {
        media->set(platform::MediaInfo{long_title, "Band", hostile, true});
        tick();
        const auto face = show(R"({"type": "nowPlaying"})");
        // The cover of the track before must not linger when the new one is refused.
        EXPECT_FALSE(face.face_picture) << hostile;
        EXPECT_EQ(face.face_title, std::string(max_track_title_chars, 't'));
    }
}

// Waits, in real time, until every script entry has a result.
bool all_results(LiveState& state) {
    for (int i = 0; i < 1000; ++i) {
        {
            // The lock ends with this block, before the sleep, so that running scripts can store
            // their results. An empty map counts as done, so keys have to be shown first.
            auto scripts = state.scripts.lock();
            if (std::all_of(scripts->begin(), scripts->end(),
                            [](const auto& e) { return e.second.result.has_value(); })) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(Poller, ScriptsRunAndShowTheirOutput) {
    const auto script = [&](const std::string& name, const std::string& body) {
        const auto path = world.dir / name;
        testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    struct Case {
        std::string name;
        std::string body;
        std::string value;
        std::optional<render::Rgb> background;
    };
    // "much" writes 1 MiB after its first line and still has to finish. "hang" and "fork" lose
    // what they printed: the first doesn't end within its second, and in the other the shell exits
    // but the background sleep keeps the output open. "fails" shows its text in spite of exit code
    // 3. "bytes" prints 0xFF, which isn't valid UTF-8, so its text is empty.
    const std::vector<Case> cases = {
        {"print", "echo 'color: #3dd68c'; echo Hello; echo more", "Hello", render::Rgb{0x3D, 0xD6, 0x8C}},
        {"much", "echo Big; head -c 1048576 /dev/zero | tr '\\0' x", "Big", std::nullopt},
        {"hang", "echo early; exec sleep 30", "timed out", std::nullopt},
        {"fork", "sleep 30 & echo started", "timed out", std::nullopt},
        {"fails", "echo failing; exit 3", "failing", std::nullopt},
        {"bytes", "printf 'ok\\377\\n'", "", std::nullopt},
    };
    // Showing a script key makes its entry; the tick below then starts the programs.
    for (const auto& c : cases) {
        show(fmt::format(R"({{"type": "script", "command": "{}", "every": 30, "timeout": 1}})",
                         script(c.name, c.body)));
    }
    show(R"({"type": "script", "command": "/nonexistent/program", "timeout": 0})");
    tick();
    ASSERT_TRUE(all_results(state()));
    for (const auto& c : cases) {
        const auto face =
            show(fmt::format(R"({{"type": "script", "command": "{}", "every": 30, "timeout": 1}})",
                             (world.dir / c.name).string()));
        EXPECT_EQ(face.value, c.value) << c.name;
        EXPECT_EQ(face.face_background, c.background) << c.name;
    }
    EXPECT_EQ(show(R"({"type": "script", "command": "/nonexistent/program", "timeout": 0})").value,
              "can't run");
    // The test clock has stood still since the tick, so the next run is exactly `every` seconds
    // from now: 30 for the scripts in cases.
    const std::uint64_t now = unix_seconds(*world.clock);
    for (const auto& [key, entry] : *state().scripts.lock()) {
        EXPECT_FALSE(entry.running);
        EXPECT_EQ(entry.next_due, now + entry.every) << entry.command;
    }

    // Nobody shows them for a minute: the entries go, and a late result is dropped.
    world.clock->advance(64s);
    show(R"({"type": "clock"})");  // the poller only works while something is shown
    poller->tick();
    EXPECT_TRUE(state().scripts.lock()->empty());
    // Called directly with the name of an entry that doesn't exist, as when a run outlives its
    // key; it must not put the entry back.
    run_script_key({"/nonexistent/program", {}, "gone\x01", 1}, world.shared->action().live,
                   world.shared->action().clock, std::make_shared<platform::LinuxCaptureRunner>());
    EXPECT_TRUE(state().scripts.lock()->empty());
}

TEST(ScriptOutput, LinesAndColours) {
    const render::Rgb green{0x3D, 0xD6, 0x8C};
    struct Case {
        std::string output;
        std::string text;
        std::optional<render::Rgb> colour;
    };
    // Lines are trimmed, carriage returns included, and blank ones skipped; the first one left
    // that isn't a colour line is the text. A line starting with lower-case "color:" isn't shown
    // as text even when its value is bad, and a bad value also clears an earlier colour: "color:
    // red" after the green gives none.
    const std::vector<Case> cases = {
        {"color: #3dd68c\nHello\n", "Hello", green},
        {"color:#3DD68C\r\n  Hello  \r\nWorld", "Hello", green},
        {"Color: #3dd68c\nHello", "Color: #3dd68c", std::nullopt},  // not a colour line
        {"\n  \ncolor: #3dd68c\n", "", green},
        {"color: #3dd68c\ncolor: red\nText", "Text", std::nullopt},  // the last colour line decides
        {"color: #3dd68\nText", "Text", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = script_output_result(c.output);
        EXPECT_EQ(result.text, c.text) << c.output;
        EXPECT_EQ(result.colour, c.colour) << c.output;
    }
}

}  // namespace
}  // namespace corvanel::live
