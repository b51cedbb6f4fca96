// The Claude status decisions tick by tick, and the Claude usage face over status.json.
#include "live/claude_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "../actions/world.h"
#include "live/claude_faces.h"
#include "live/claude_link.h"
#include "live/faces.h"
#include "live/live_state.h"

namespace corvanel::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Point = platform::Clock::MonotonicPoint;

constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};
constexpr render::Rgb kAmber{0xF2, 0xA3, 0x3A};
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};

std::vector<Agent> sessions(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<Agent> out;
    for (const auto& [id, status] : list) out.push_back({id, status});
    return out;
}

// A tracker driven 125 ms at a time; every run it starts is answered on the next tick
// with `answer`.
struct Status {
    bool installed = true;
    std::optional<fs::file_time_type> poke;
    std::vector<double> run_times;  // seconds from the start
    AgentsRun answer = std::vector<Agent>{};
    Point start{};
    Point now{};
    bool answer_due = false;
    ClaudeStatusTracker tracker{{[this] { return installed; }, [this] { return poke; },
                                 [this] {
                                     run_times.push_back(std::chrono::duration<double>(now - start).count());
                                     answer_due = true;
                                 }}};
    ClaudeStatusTracker::Outcome last;

    ClaudeStatusTracker::Outcome step(bool wanted = true) {
        now += 125ms;
        std::optional<AgentsRun> arrived;
        if (std::exchange(answer_due, false)) arrived = answer;
        last = tracker.tick(now, wanted, arrived);
        return last;
    }
    void run_for(std::chrono::milliseconds span, bool wanted = true) {
        for (auto until = now + span; now < until;) step(wanted);
    }
    std::string title() const {
        return last.face ? last.face->face_title.value_or("") : "<nothing published>";
    }
};

TEST(ClaudeStatus, ASessionThatFinishesShowsDoneForAMinute) {
    Status status;
    status.answer = sessions({{"a", "busy"}});
    status.step();
    EXPECT_EQ(status.run_times, (std::vector<double>{0.125}));  // the first wanted tick runs at once
    EXPECT_EQ(status.title(), "<nothing published>");
    status.step();
    EXPECT_EQ(status.title(), "Working");
    status.answer = sessions({{"a", "idle"}});
    status.run_for(30s);  // the link is installed: the next run 30 s later
    EXPECT_EQ(status.run_times.size(), 2u);
    EXPECT_EQ(status.title(), "Done");
    EXPECT_EQ(status.last.face->border, kGreen);
    status.run_for(59s);
    EXPECT_EQ(status.title(), "Done");
    status.run_for(2s);
    EXPECT_EQ(status.title(), "Idle");
    EXPECT_FALSE(status.last.face->border);

    // A session met already idle never shows Done.
    Status fresh;
    fresh.answer = sessions({{"b", "idle"}});
    fresh.run_for(1s);
    EXPECT_EQ(fresh.title(), "Idle");
}

TEST(ClaudeStatus, FacesBySessions) {
    struct Case {
        std::vector<Agent> agents;
        std::string title;
        bool dimmed;
    };
    const std::vector<Case> cases = {
        {sessions({{"a", "busy"}, {"b", "busy"}}), "2 working", false},
        {sessions({{"a", "busy"}, {"b", "waiting"}}), "Needs you", false},
        {sessions({{"a", "compacting"}}), "Idle", false},
        {{}, "No Claude", true},
    };
    for (const auto& c : cases) {
        Status status;
        status.answer = c.agents;
        status.run_for(500ms);
        EXPECT_EQ(status.title(), c.title);
        EXPECT_EQ(status.last.face->dimmed, c.dimmed) << c.title;
    }
    // Needs you blinks amber every 4 frames; Working steps its legs every frame.
    Status waiting;
    waiting.answer = sessions({{"a", "waiting"}});
    std::set<bool> borders;
    for (int i = 0; i < 10; ++i) borders.insert(waiting.step().face && waiting.last.face->border == kAmber);
    EXPECT_EQ(borders, (std::set<bool>{false, true}));
    Status working;
    working.answer = sessions({{"a", "busy"}});
    working.run_for(250ms);
    const auto first = working.step().face->face_svg;
    EXPECT_NE(working.step().face->face_svg, first);
}

TEST(ClaudeStatus, OnlyTheThirdFailureInARowCountsAsNoSessions) {
    Status status;
    status.installed = false;  // a run every 5 s
    status.answer = sessions({{"a", "idle"}});
    status.run_for(1s);
    EXPECT_EQ(status.title(), "Idle");
    status.answer = std::nullopt;
    status.run_for(10s + 500ms);
    EXPECT_EQ(status.run_times.size(), 3u);
    EXPECT_EQ(status.title(), "Idle");
    status.run_for(5s);
    EXPECT_EQ(status.title(), "No Claude");
    EXPECT_EQ(status.run_times, (std::vector<double>{0.125, 5.125, 10.125, 15.125}));
}

TEST(ClaudeStatus, RunsFollowTheKeyAndThePokes) {
    Status status;
    status.answer = sessions({{"a", "busy"}});
    status.run_for(5s);
    // A burst of hook touches: runs once they pause for a second (or 3 s after the
    // first), and again when touches were still arriving as that run started.
    for (int i = 0; i < 30; ++i) {
        status.poke = fs::file_time_type(std::chrono::seconds(i + 1));
        status.step();
    }
    status.run_for(4s);
    EXPECT_EQ(status.run_times, (std::vector<double>{0.125, 8.125, 11.125}));
    // A single burst that stops: one run a second after the last touch.
    status.run_for(30s);
    const auto runs = status.run_times.size();
    status.poke = fs::file_time_type(100s);
    const double touched = std::chrono::duration<double>(status.now - status.start).count();
    status.run_for(3s);
    ASSERT_EQ(status.run_times.size(), runs + 1);
    // seen on the next check (every 250 ms), then a whole second
    EXPECT_NEAR(status.run_times.back() - touched, 1.25, 0.15);

    // Once no key wants it, the thread withdraws its face and runs nothing.
    EXPECT_TRUE(status.step(false).clear);
    const auto quiet = status.run_times.size();
    status.run_for(40s, false);
    EXPECT_EQ(status.run_times.size(), quiet);
    const auto before = status.run_times.size();
    status.run_for(250ms);  // wanted again: a run on the first check
    EXPECT_EQ(status.run_times.size(), before + 1);
}

TEST(ClaudeStatus, AgentsOutput) {
    EXPECT_EQ(parse_agents(R"( [{"sessionId": "a", "status": "busy", "cwd": "/x"}])"),
              sessions({{"a", "busy"}}));
    EXPECT_EQ(parse_agents("[]"), std::vector<Agent>{});
    for (const std::string_view bad : {"{}", R"([{"sessionId": "a"}])",
                                       R"([{"sessionId": 1, "status": "busy"}])", "[] trailing", "", "[1]"}) {
        EXPECT_FALSE(parse_agents(bad)) << bad;
    }
    // Nested too deep to handle safely: a failed run, not a crash.
    EXPECT_FALSE(parse_agents(std::string(200000, '[') + std::string(200000, ']')));
    const std::string resting = claude_working_icon(0.0f, 0, 2);
    EXPECT_NE(resting.find(R"svg(translate(0 0)")svg"), std::string::npos);
    EXPECT_NE(resting.find(R"(<rect x="1" y="2" width="2" height="1"/>)"), std::string::npos);
    const std::string stepping = claude_working_icon(-0.5f, 1, 1);
    EXPECT_NE(stepping.find(R"svg(translate(-0.5 0)")svg"), std::string::npos);
    EXPECT_NE(stepping.find(R"(<rect x="15" y="1" width="2" height="1"/>)"), std::string::npos);
    EXPECT_NE(stepping.find(R"(<rect x="4" y="4" width="1" height="0.5"/>)"), std::string::npos);
}

struct ClaudeUsage : ::testing::Test {
    testing::World world;
    fs::path data = world.dir / "data";
    fs::path status_file = data / "claude/status.json";
    std::uint64_t now = 0;
    int writes = 0;

    ClaudeUsage() {
        install_live_state(*world.shared);
        world.shared->action().data_folder = data;
        world.shared->action().live->environment =
            std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
                {"CLAUDE_CONFIG_DIR", (world.dir / "cc").string()}});
        now = unix_seconds(*world.clock);
    }
    // One second on, writes status.json with a fresh modification time.
    void write_status(const std::string& text) {
        world.clock->advance(1s);
        testing::write_file(status_file, text);
        fs::last_write_time(status_file, fs::file_time_type(std::chrono::seconds(1000 + ++writes)));
    }
    render::KeyFace face(std::string_view window = "fiveHour") {
        const auto a = testing::action(fmt::format(R"({{"type": "claudeUsage", "window": "{}"}})", window));
        return live_key_face(*world.shared, &a, 0, 1);
    }
    std::string limits(const std::string& used, const std::string& resets_in_seconds) {
        return fmt::format(
            R"({{"rate_limits": {{"five_hour": {{"used_percentage": {}, "resets_at": {}}}}}}})", used,
            resets_in_seconds);
    }
};

TEST_F(ClaudeUsage, UsageTimeLeftAndColours) {
    struct Case {
        std::string used;
        std::string resets_at;
        std::string value;
        std::string title;
        std::optional<float> progress;
        render::Rgb colour;
    };
    // "+N" resets N seconds after the moment the file is written.
    const auto at = [](double seconds) { return fmt::format("+{}", seconds); };
    const std::vector<Case> cases = {
        {"69.6", at(3570), "70%", "5h · 1h 0m", 0.7f, kAmber},
        {"0.4", at(89), "0%", "5h · 1m", std::nullopt, kGreen},
        {"90", at(29), "90%", "5h · 0m", 0.9f, kRed},
        {"250", at(26 * 3600), "250%", "5h · 1d 2h", 1.0f, kRed},
        {"-5", at(60), "0%", "5h · 1m", std::nullopt, kGreen},
        // Numbers far out of range are held before they become whole numbers.
        {"1e300", "1e300", "1000%", "5h · 694444d 10h", 1.0f, kRed},
    };
    for (const auto& c : cases) {
        std::string resets = c.resets_at;
        if (resets.starts_with('+')) {
            resets = fmt::format("{}", unix_seconds(*world.clock) + 1 + std::stoull(resets.substr(1)));
        }
        write_status(limits(c.used, resets));
        const auto shown = face();
        EXPECT_EQ(shown.value, c.value) << c.used;
        EXPECT_EQ(shown.face_title, c.title) << c.used;
        EXPECT_EQ(shown.ring_progress, c.progress) << c.used;
        EXPECT_EQ(shown.ring_colour, c.colour) << c.used;
    }
}

TEST_F(ClaudeUsage, WhatTheFileHolds) {
    using P = std::pair<std::string, std::string>;
    auto texts = [&](std::string_view window = "fiveHour") {
        const auto shown = face(window);
        return P{shown.value.value_or(""), shown.face_title.value_or("")};
    };
    EXPECT_EQ(texts(), (P{"—", "Connect"}));
    ASSERT_TRUE(claude_connect(data, *world.shared->action().live->environment));
    EXPECT_EQ(texts(), (P{"—", "Connect"}));  // checked at most once a second
    world.clock->advance(1s);
    EXPECT_EQ(texts(), (P{"—", "Waiting"}));

    write_status(fmt::format(R"({{"rate_limits": {{"five_hour": {{"used_percentage": 10, "resets_at": {}}},
                                 "seven_day": {{"used_percentage": "10", "resets_at": 1}}}}}})",
                             now + 7200));
    EXPECT_EQ(texts(), (P{"10%", "5h · 2h 0m"}));
    EXPECT_EQ(texts("sevenDay"), (P{"0%", "Week"}));  // not a number
    // A new file without limits keeps the last ones.
    write_status(R"({"model": "x"})");
    EXPECT_EQ(texts(), (P{"10%", "5h · 2h 0m"}));
    // A file past the size cap, or broken, isn't read: the last good one stays.
    write_status(R"({"rate_limits": {}, "pad": ")" + std::string(max_claude_status_bytes, 'x') + "\"}");
    EXPECT_EQ(texts(), (P{"10%", "5h · 2h 0m"}));
    write_status("{broken");
    EXPECT_EQ(texts(), (P{"10%", "5h · 2h 0m"}));
    write_status(R"({"rate_limits": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(texts(), (P{"10%", "5h · 2h 0m"}));
    write_status(limits("50", std::to_string(now)));
    EXPECT_EQ(texts(), (P{"0%", "5h · reset"}));
    write_status(R"({"rate_limits": {"seven_day": {}}})");
    EXPECT_EQ(texts(), (P{"0%", "5h"}));
    write_status(R"({"rate_limits": 3})");
    EXPECT_EQ(texts(), (P{"—", "No limits"}));
    write_status("[1]");
    EXPECT_EQ(texts(), (P{"—", "No limits"}));
}

TEST_F(ClaudeUsage, StatusKeysShowThePublishedFace) {
    const auto a = testing::action(R"({"type": "claudeStatus"})");
    EXPECT_EQ(live_key_face(*world.shared, &a, 0, 1).face_svg, claude_working_icon(0.0f, 0, 2));
    EXPECT_EQ(world.shared->action().live->claude_wanted_until, now + 3);
    render::KeyFace published;
    published.face_title = "Working";
    *world.shared->action().live->claude_face.lock() = published;
    EXPECT_EQ(live_key_face(*world.shared, &a, 0, 1).face_title, "Working");
}

}  // namespace
}  // namespace corvanel::live
