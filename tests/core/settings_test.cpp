/*
 * Pins how settings are read from JSON, turned back into text and saved while the program runs.
 * Loading is all or nothing: a file either parses completely or gives the defaults. The saving
 * tests go through change_settings, which changes the values in Shared at once and leaves the file
 * to a writer, so they first wait for the outcome callback or check files_written, and only then
 * look at the file. The last test covers the message for settings that are too large.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string_view>

#include "core/settings_file.h"
#include "core/shared.h"
#include "files_written.h"
#include "stand_in_disk.h"
#include "log/log.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::core {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::read_log;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// Starts from the defaults, so an expected value names only what differs from them. The parameter
// is a plain function pointer, so the lambdas passed here can't capture anything.
Settings with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST(LoadSettings, MissingFileGivesTheDefaults) {
    TempDir dir;
    const Settings s = load_settings(dir / "settings.json");
    EXPECT_EQ(s, Settings{});
    // The comparison above would still pass if a default itself changed, so the values are spelled
    // out as well.
    EXPECT_EQ(s.brightness, 60);
    EXPECT_TRUE(s.active.empty());
    EXPECT_TRUE(s.obs.empty());
    EXPECT_TRUE(s.start_with_windows);
    EXPECT_TRUE(s.auto_update);
    EXPECT_EQ(s.sleep_minutes, 0u);
    EXPECT_TRUE(s.sleep_when_locked);
}

TEST(LoadSettings, WhatIsNotARegularFileGivesTheDefaultsWithoutWaiting) {
    TempDir dir;
    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(load_settings(dir / "folder.json"), Settings{});
    // A FIFO with no writer would block a plain read for ever and stop the start-up.
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    // The mkfifo call is asserted because a path with nothing at it would give the same defaults,
    // and this check would then pass without testing the FIFO.
    EXPECT_EQ(load_settings(dir / "settings.json"), Settings{});
}

TEST(LoadSettings, ReadsTheObjectAndArrayForms) {
    struct Case {
        const char* text;
        Settings expected;
    };
    // Field names are matched by exact case: "Brightness" in the second entry is just an unknown
    // key, skipped together with its nested value, so the result is the defaults.
    const Case cases[] = {
        {R"({"brightness": 80})", with([](Settings& s) { s.brightness = 80; })},
        {" \t\r\n{\"Brightness\": 80, \"other\": {\"deep\": [1, {}]}}\n", Settings{}},
        {R"({"sleep_minutes": 4294967295, "sleep_when_locked": false, "auto_update": false,
             "start_with_windows": false})",
         with([](Settings& s) {
             // The largest value 32 bits can hold; one more, 4294967296, is among the refused
             // texts in the next test.
             s.sleep_minutes = 4294967295u;
             s.sleep_when_locked = false;
             s.auto_update = false;
             s.start_with_windows = false;
         })},
        {R"({"active": {"ajazz": "Work", "ajazz": "Play", "Mira": "Home"}})", with([](Settings& s) {
             // A deck named twice inside "active" is accepted and the later value wins, so "ajazz"
             // ends as "Play". A settings field given twice is refused instead, as the next test
             // shows.
             s.active = {{"ajazz", "Play"}, {"Mira", "Home"}};
         })},
        {R"({"obs": [{"port": 4455, "host": "pc", "name": "Studio", "extra": 1}, ["Laptop", "10.0.0.2", 65535]]})",
         with([](Settings& s) {
             // An entry may be an object, with its fields in any order and unknown ones skipped,
             // or an array read by position as name, host, port. 65535 is the highest port
             // accepted.
             s.obs = {{"Studio", "pc", 4455}, {"Laptop", "10.0.0.2", 65535}};
         })},
        {R"([70, {"m": "P"}, [["a", "h", 1]]])", with([](Settings& s) {
             // The settings themselves may be an array too, read by position. It may stop early:
             // here only the first three values are given and the rest keep their defaults.
             s.brightness = 70;
             s.active = {{"m", "P"}};
             s.obs = {{"a", "h", 1}};
         })},
        {R"([70, {}, [], false, false, 9, false])", with([](Settings& s) {
             // All seven positions in order: brightness, active, obs, start_with_windows,
             // auto_update, sleep_minutes, sleep_when_locked. An eighth value makes the whole text
             // invalid.
             s.brightness = 70;
             s.start_with_windows = false;
             s.auto_update = false;
             s.sleep_minutes = 9;
             s.sleep_when_locked = false;
         })},
        {"[]", Settings{}},
        // Brightness is taken as the file holds it, the whole byte range included.
        {R"({"brightness": 0})", with([](Settings& s) { s.brightness = 0; })},
        {R"({"brightness": 255})", with([](Settings& s) { s.brightness = 255; })},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(dir / "settings.json", c.text);
        EXPECT_EQ(load_settings(dir / "settings.json"), c.expected);
    }
}

// Many of these texts carry a valid "auto_update": false beside the bad part. A loader that kept
// the good fields would return false there, while the default is true, so the comparison would
// fail.
TEST(LoadSettings, AnythingInvalidGivesAllDefaults) {
    // The numbers sit just past a limit or have the wrong form: 300 and -1 don't fit a byte, 65536
    // doesn't fit a port, and 80.0 is refused though its value is whole. Repeating a field is
    // refused even when both values agree. So are a byte order mark, anything but white space
    // after the value, a byte that isn't UTF-8 and a trailing comma.
    const char* const cases[] = {
        R"({"brightness": "80", "auto_update": false})",
        R"({"brightness": 300, "auto_update": false})",
        R"({"brightness": -1})",
        R"({"brightness": 80.0})",
        R"({"sleep_minutes": 4294967296})",
        R"({"brightness": null})",
        R"({"auto_update": 1})",
        R"({"auto_update": false, "auto_update": false})",
        R"({"active": {"m": 1}, "auto_update": false})",
        R"({"obs": [{"name": "a", "host": "h"}], "auto_update": false})",
        R"({"obs": [{"name": "a", "host": "h", "port": 65536}]})",
        R"({"obs": [{"name": "a", "name": "b", "host": "h", "port": 1}]})",
        R"({"obs": [["a", "h"]]})",
        R"({"obs": [["a", "h", 1, 2]]})",
        R"([70, {}, [], false, false, 9, false, 1])",
        "\xEF\xBB\xBF{\"brightness\": 80}",
        "{\"brightness\": 80} x",
        "{\"brightness\": 80}{}",
        "{\"active\": {\"\xFF\": \"x\"}, \"auto_update\": false}",
        "\"settings\"",
        "",
        "{\"brightness\": 80,}",
    };
    TempDir dir;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        write_file(dir / "settings.json", text);
        EXPECT_EQ(load_settings(dir / "settings.json"), Settings{});
    }
}

TEST(SettingsText, IsPrettyAndSorted) {
    EXPECT_EQ(settings_text(Settings{}),
              "{\n"
              "  \"brightness\": 60,\n"
              "  \"active\": {},\n"
              "  \"obs\": [],\n"
              "  \"start_with_windows\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"sleep_minutes\": 0,\n"
              "  \"sleep_when_locked\": true\n"
              "}");
    Settings s;
    s.brightness = 100;
    // Given out of order on purpose: the text lists "Ajazz" first because capital letters sort
    // before small ones. Only these keys are sorted; the fields keep a fixed order. Quotes and
    // backslashes are escaped, while other non-ASCII letters are written as they are.
    s.active = {{"mirabox", "Stream \"Live\""}, {"Ajazz", "Ünïcode\\x"}};
    // Connections keep the order they were given in, and an empty one is written out in full, not
    // dropped.
    s.obs = {{"Studio", "192.168.1.5", 4455}, {"", "", 0}};
    s.start_with_windows = false;
    s.sleep_minutes = 30;
    EXPECT_EQ(settings_text(s),
              "{\n"
              "  \"brightness\": 100,\n"
              "  \"active\": {\n"
              "    \"Ajazz\": \"Ünïcode\\\\x\",\n"
              "    \"mirabox\": \"Stream \\\"Live\\\"\"\n"
              "  },\n"
              "  \"obs\": [\n"
              "    {\n"
              "      \"name\": \"Studio\",\n"
              "      \"host\": \"192.168.1.5\",\n"
              "      \"port\": 4455\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"host\": \"\",\n"
              "      \"port\": 0\n"
              "    }\n"
              "  ],\n"
              "  \"start_with_windows\": false,\n"
              "  \"auto_update\": true,\n"
              "  \"sleep_minutes\": 30,\n"
              "  \"sleep_when_locked\": true\n"
              "}");
    Settings back;
    // The round trip shows that the escapes and the empty connection survive being read back.
    ASSERT_TRUE(parse_settings(settings_text(s), back));
    EXPECT_EQ(back, s);
}

// Shared is built with an outlet; this one ignores both calls because these tests look only at
// memory, the file and the log.
class NoShell final : public ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

class SaveSettings : public ::testing::Test {
protected:
    // Sends the log into the test's own folder, so log() sees only what this test caused.
    SaveSettings() { log::set_log_folder(dir_.path()); }

    Shared make_shared_at(const fs::path& data) {
        return Shared(SharedPaths::in(data), SharedSignals{}, MainBlock{}, std::make_shared<NoShell>());
    }
    std::string log() const {
        return read_log(dir_ / "corvanel.log");
    }

    TempDir dir_;
};

TEST_F(SaveSettings, WritesTheCurrentValuesMakingTheFolder) {
    // Neither "data" nor "Corvanel" exists yet, so the save has to make both.
    Shared shared = make_shared_at(dir_ / "data" / "Corvanel");
    const auto saved = change_settings(shared, [](Settings& next) {
        next.brightness = 25;
        next.active["b"] = "B";
        next.active["a"] = "A";
    });
    EXPECT_TRUE(saved.taken);
    EXPECT_EQ(saved.error, "");
    // Must come before the file is read: change_settings can return while the write is still under
    // way.
    ASSERT_TRUE(testing::files_written(shared));
    const std::string text = read_file(shared.paths().settings_file);
    EXPECT_EQ(shared.lock()->brightness, 25);
    EXPECT_EQ(load_settings(shared.paths().settings_file), shared.lock()->settings());
    EXPECT_EQ(text, settings_text(shared.lock()->settings()));
    // A finished save leaves no temporary file beside the settings.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "Corvanel" / "settings.json.tmp"));
    EXPECT_EQ(log(), "");
}

// A file that can't be written leaves the file there as it was, while memory takes the change
// for this session; the one who asked is told why, and it is logged.
TEST_F(SaveSettings, AFailedSaveIsLoggedAndKeepsThePreviousFile) {
    Shared shared = make_shared_at(dir_ / "data");
    write_file(shared.paths().settings_file, "{\"brightness\": 50}");
    // A folder standing where the temporary file goes makes opening it for writing fail with "Is a
    // directory". The entry inside keeps it from being removed as an empty folder.
    fs::create_directories(dir_ / "data" / "settings.json.tmp" / "blocker");
    std::promise<std::string> told;
    const auto saved = change_settings(
        shared, [](Settings& next) { next.brightness = 25; },
        [&](const platform::WriteOutcome& outcome) { told.set_value(outcome ? "" : outcome.error()); });
    // The returned value speaks only for the change in memory, so it reports success here; the
    // disk's failure arrives later through the callback.
    EXPECT_TRUE(saved.taken);
    EXPECT_EQ(saved.error, "");
    EXPECT_EQ(shared.lock()->brightness, 25);
    const std::string error = "Couldn't save " + shared.paths().settings_file.string() + ": Is a directory";
    EXPECT_EQ(told.get_future().get(), error);
    ASSERT_TRUE(testing::files_written(shared));
    EXPECT_EQ(read_file(shared.paths().settings_file), "{\"brightness\": 50}");
    // The clock isn't pinned in this fixture, so the search starts at the "Z " that ends the time
    // stamp.
    EXPECT_NE(log().find("Z " + error + "\n"), std::string::npos) << log();
}

TEST_F(SaveSettings, AFolderThatCantBeMadeIsLogged) {
    // A regular file stands where a parent folder is needed, so the folder below it can't be made.
    // The change itself is empty, and the save is still attempted and its outcome reported.
    write_file(dir_ / "file", "x");
    Shared shared = make_shared_at(dir_ / "file" / "Corvanel");
    std::promise<std::string> told;
    (void)change_settings(
        shared, [](Settings&) {},
        [&](const platform::WriteOutcome& outcome) { told.set_value(outcome ? "" : outcome.error()); });
    EXPECT_TRUE(told.get_future().get().starts_with("Couldn't save settings: "));
    ASSERT_TRUE(testing::files_written(shared));
    EXPECT_NE(log().find("Z Couldn't save settings: "), std::string::npos) << log();
}

// The settings change in memory at once, whatever the disk does: a save that hasn't reached
// the disk holds no one who changes them, and one still waiting for the disk gives way to the
// next change, so what the file holds in the end is the last change.
TEST_F(SaveSettings, NoChangeWaitsOnTheDiskAndTheFileEndsWithTheLastOne) {
    auto disk = std::make_shared<testing::StandInDisk>();
    auto writer = std::make_shared<platform::FileWriter>(disk, nullptr, nullptr);
    Shared shared(SharedPaths::in(dir_ / "data"), SharedSignals{}, MainBlock{}, std::make_shared<NoShell>(), writer);
    // Held before the first change, so that no write can finish while the loop runs.
    disk->hold();
    for (const std::uint8_t level : {25, 50, 75, 100}) {
        EXPECT_TRUE(change_settings(shared, [&](Settings& next) { next.brightness = level; }).taken);
        EXPECT_EQ(shared.lock()->brightness, level);
        // Waits until the write of 25 has reached the disk. Without this, 50 could replace it
        // while it was still queued, and 25 would never be seen.
        if (level == 25) disk->wait_for(1);
    }
    // One write is held at the disk (25) and one is waiting. The waiting one was 50, then 75, then
    // 100, each taking the place of the one before.
    EXPECT_EQ(writer->unfinished().size(), 2u);
    disk->let_through();
    ASSERT_TRUE(testing::files_written(shared));
    std::vector<int> levels;
    for (const auto& seen : disk->seen()) {
        // The settings text is what follows the first '=' in each recorded entry.
        const std::string_view text = std::string_view(seen).substr(seen.find('=') + 1);
        Settings written;
        ASSERT_TRUE(parse_settings(text, written));
        levels.push_back(written.brightness);
    }
    EXPECT_EQ(levels, (std::vector<int>{25, 100}));
}

// Settings refused as too large say what takes up the room, its name cut short, and what to do.
TEST(SettingsTooLarge, NamesWhatTakesUpTheRoom) {
    const std::string lead = "The settings are too large to save, because ";
    // Each "é" is two bytes in UTF-8, so the limit shows as one on characters: 70 of them are cut
    // to 59 plus "…", 60 in all. The profile name of exactly 60 letters further down stays whole.
    std::string e70;
    for (int i = 0; i < 70; ++i) e70 += "é";
    std::string e59;
    for (int i = 0; i < 59; ++i) e59 += "é";
    // The advice follows the part that is long: Big has a 1000-letter host, so a shorter address
    // is asked for, while the 70-letter name calls for a shorter name. For "active" it is the
    // profile's name that is quoted, not the deck's. With nothing to blame, only the plain
    // sentence is left.
    const struct {
        std::vector<ObsHost> obs;
        std::map<std::string, std::string> active;
        std::string said;
    } cases[] = {
        {{{"Small", "1.2.3.4", 4455}, {"Big", std::string(1000, 'h'), 4455}},
         {{"deck", "Home"}},
         lead + "the OBS connection Big takes up the room: forget it, or add it with a shorter address"},
        {{{e70, "h", 4455}},
         {},
         lead + "the OBS connection " + e59 + "… takes up the room: forget it, or add it with a shorter name"},
        {{{"Studio", "10.0.0.2", 4455}},
         {{"deck-a", "Home"}, {"deck-b", std::string(60, 'w')}},
         lead + "the name of the profile " + std::string(60, 'w') + " takes up the room: give it a shorter name"},
        {{}, {}, "The settings are too large to save"},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.obs = c.obs;
        settings.active = c.active;
        EXPECT_EQ(settings_too_large(settings), c.said);
    }
}

}  // namespace
}  // namespace corvanel::core
