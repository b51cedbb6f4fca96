#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "log/log.h"
#include "devices/device_def.h"
#include "render/font_cache.h"
#include "platform/base/manual_clock.h"
#include "files_written.h"
#include "profiles/storage.h"
#include "stand_in_disk.h"
#include "other_user.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::files_written;
using corvanel::testing::read_file;
using corvanel::testing::read_log;
using corvanel::testing::TempDir;
using namespace std::chrono_literals;

// Start-up with a system font, as on a desktop.
StartupServices with_font() {
    // With a system font named here, start-up has no reason to log that titles won't draw. Tests
    // that compare the whole log with one or two lines depend on that.
    auto catalog = std::make_shared<platform::FakeFontCatalog>();
    catalog->system = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    return {catalog, nullptr, nullptr, nullptr};
}

// Start-up, and what it asked of the file writer (the starter's file) on the disk.
tl::expected<StartupState, std::string> start_up(const platform::KnownFolders& folders) {
    auto started = app::start_up(folders, with_font());
    if (started) {
        // A failed start has no shared state to wait on, so it goes back to the caller as it is.
        // This is EXPECT because the ASSERT macros return without a value, which a function
        // returning a result can't do.
        EXPECT_TRUE(files_written(*started->shared));
    }
    return started;
}

TEST(StartUp, MakesTheFoldersAndWritesTheFirstLine) {
    TempDir dir;
    // A date turned into sys_days is midnight UTC, which gives the fixed "2025-06-01 00:00:00Z" in
    // front of the expected log line. The clock has to be in place before the start, which writes
    // that line.
    log::set_log_clock(
        std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
    platform::FixedKnownFolders folders(dir / "config" / "Corvanel", dir / "state" / "Corvanel" / "logs");
    auto started = start_up(folders);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(fs::is_directory(started->data_folder));
    // A first start: default settings, and nothing about them in the log.
    EXPECT_EQ(started->settings, core::Settings{});
    EXPECT_EQ(started->paths.settings_file, dir / "config" / "Corvanel" / "settings.json");
    // Compares the whole file, so an extra line about missing settings or the new starter profile
    // would fail here.
    EXPECT_EQ(read_log(dir / "state" / "Corvanel" / "logs" / "corvanel.log"),
              "2025-06-01 00:00:00Z Corvanel 1.5.0 starting\n");
    log::set_log_clock(nullptr);
}

TEST(StartUp, KeepsNoFilesInFoldersAnotherUserCanChange) {
    TempDir dir;
    // A state folder anyone may write into: another user could have made "Corvanel" there
    // first, with links in it. The program runs, but keeps no log.
    fs::create_directories(dir / "shared");
    // Set explicitly, because the permissions given at creation are cut down by the umask.
    // perms::all is 0777 without the sticky bit, so other users could also rename or remove what
    // is in the folder.
    fs::permissions(dir / "shared", fs::perms::all);
    fs::create_directories(dir / "victim");
    // If start-up followed this link, the log folder shared/Corvanel/logs would be made as
    // victim/logs. The check that victim is still empty catches that.
    fs::create_directory_symlink(dir / "victim", dir / "shared" / "Corvanel");
    platform::FixedKnownFolders open_state(dir / "config" / "Corvanel", dir / "shared" / "Corvanel" / "logs");
    auto started = start_up(open_state);
    ASSERT_TRUE(started) << started.error();
    // The message names the parent that others can write to, not the log folder that was asked
    // for.
    EXPECT_EQ(started->no_log, "The folder " + (dir / "shared").string() +
                                   " can be changed by another user, so Corvanel won't keep its files there");
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
}

// A data folder another user made first (as root, one given to nobody; as an ordinary user,
// one of root's): the program doesn't start, and says why.
TEST(StartUp, RefusesADataFolderOfAnotherUser) {
    TempDir dir;
    // Use the returned path from here on: for an ordinary user it is an existing folder of root's,
    // not the one suggested in the argument.
    const fs::path data = corvanel::testing::folder_of_another_user(dir / "taken" / "Corvanel");
    platform::FixedKnownFolders taken(data, dir / "state" / "Corvanel" / "logs");
    auto refused = start_up(taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The folder " + data.string() + " belongs to another user, so Corvanel won't keep its files there");
    // The log folder is usable, so the refusal is logged as well as returned. The newline in the
    // search makes the message end its line.
    EXPECT_NE(read_log(dir / "state" / "Corvanel" / "logs" / "corvanel.log").find(refused.error() + "\n"),
              std::string::npos);
    // For root, file permissions wouldn't prevent this folder from being made, so its absence
    // shows that the ownership check comes first.
    EXPECT_FALSE(fs::exists(data / "profiles"));
}

TEST(StartUp, ReadsTheSettingsFile) {
    TempDir dir;
    // This also means the data folder exists before the start, and one that belongs to the same
    // user is accepted.
    corvanel::testing::write_file(dir / "data" / "settings.json",
                                  R"({"brightness": 40, "auto_update": false})");
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    auto started = start_up(folders);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->settings.brightness, 40);
    EXPECT_FALSE(started->settings.auto_update);
}

TEST(StartUp, GivesAnEmptyProfilesFolderTheStarterProfile) {
    TempDir dir;
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    auto started = start_up(folders);
    ASSERT_TRUE(started) << started.error();
    // ASSERT rather than EXPECT, since the lines below index the first profile.
    ASSERT_EQ(started->profiles.size(), 1u);
    EXPECT_EQ(started->profiles[0].name, "Starter");
    EXPECT_EQ(started->profiles[0].file, "starter.json");
    EXPECT_TRUE(started->profile_messages.empty());
}

// The starter is in memory at once, the decks show it while the file writer writes its file,
// which the start doesn't wait for; a write that fails is logged.
TEST(StartUp, AFirstStartHasTheStarterAtOnceAndItsFileFollows) {
    TempDir dir;
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    auto disk = std::make_shared<corvanel::testing::StandInDisk>();
    auto services = with_font();
    // The writer reports failures through this function. Sending them to the log is what lets the
    // second half of the test find the failed save there.
    services.files = std::make_shared<platform::FileWriter>(
        disk, nullptr, [](std::string_view line) { log::write_log_line(line); });
    // Held before the start begins; otherwise the write could get through before the test looks.
    disk->hold();
    auto started = std::async(std::launch::async, [&] { return app::start_up(folders, services); });
    // Let go on every way out, so that a start that waits for the disk ends too.
    struct LetGo {
        std::shared_ptr<corvanel::testing::StandInDisk> disk;
        // let_go is declared after started, so it is destroyed first. The future from std::async
        // waits in its destructor for its thread, so with the reverse order a start stuck on the
        // disk would hang the test instead of failing it.
        ~LetGo() { disk->let_through(); }
    } let_go{disk};
    // The 30 seconds only bound a hang. A start that doesn't wait for the disk is ready long
    // before that.
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "start-up waited for the starter's file";
    auto state = started.get();
    ASSERT_TRUE(state) << state.error();
    const std::string text(profiles::starter_profile_text());
    // Checks the returned list and the one in the shared state alike. The braces copy both, so the
    // lock is held only while the copy is made and not during the loop.
    for (const auto& list : {state->profiles, state->shared->lock()->profile_list}) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, "Starter");
        EXPECT_EQ(list[0].file, "starter.json");
        // The stamp comes from the text that is still to be written, so the profile in memory
        // already matches its future file.
        EXPECT_EQ(list[0].stamp, profiles::content_stamp(text));
    }
    // The writer is still held, so a file here could only have been written by start-up itself,
    // going round the writer.
    EXPECT_FALSE(fs::exists(dir / "data" / "profiles" / "starter.json")) << "written on the starting thread";
    // LetGo calls this again when the test ends, so a second call must do no harm.
    disk->let_through();
    ASSERT_TRUE(files_written(*state->shared));
    EXPECT_EQ(disk->seen(), std::vector<std::string>{"starter.json=" + text});
    EXPECT_TRUE(fs::is_directory(dir / "data" / "profiles"));

    TempDir full;
    platform::FixedKnownFolders on_full(full / "data", full / "logs");
    // The same services serve a second start, now with the disk no longer held. The failure
    // reaches only the log: the start succeeds and the starter stays in memory.
    disk->fail("starter.json");
    auto refused = app::start_up(on_full, services);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->profiles.size(), 1u);
    // True even though the save failed: it says the writer is done with its work, not that the
    // file exists.
    ASSERT_TRUE(files_written(*refused->shared));
    EXPECT_NE(read_log(full / "logs" / "corvanel.log")
                  .find("Couldn't save " + (full / "data" / "profiles" / "starter.json").string() +
                        ": No space left on device"),
              std::string::npos);
}

TEST(StartUp, LogsEachProfileThatDoesNotLoadAndWritesNoStarter) {
    TempDir dir;
    log::set_log_clock(
        std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
    corvanel::testing::write_file(dir / "data" / "profiles" / "empty.json",
                                  R"({"name": "E", "device": "d", "pages": []})");
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    auto started = start_up(folders);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->profiles.empty());
    EXPECT_EQ(started->profile_messages, std::vector<std::string>{"empty.json: has no pages"});
    // A profile that doesn't load still counts as one, so the folder isn't taken for empty and no
    // starter is put beside it.
    EXPECT_FALSE(fs::exists(dir / "data" / "profiles" / "starter.json"));
    EXPECT_EQ(read_log(dir / "logs" / "corvanel.log"),
              "2025-06-01 00:00:00Z Corvanel 1.5.0 starting\n"
              "2025-06-01 00:00:00Z empty.json: has no pages\n");
    log::set_log_clock(nullptr);
}

TEST(StartUp, LoadsTheDeckModelsBetweenTheStarterAndTheProfilesAndSharesWhatItFound) {
    TempDir dir;
    log::set_log_clock(
        std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
    corvanel::testing::write_file(dir / "data" / "devices" / "bad.json", "[]");
    corvanel::testing::write_file(dir / "data" / "profiles" / "empty.json",
                                  R"({"name": "E", "device": "d", "pages": []})");
    corvanel::testing::write_file(dir / "data" / "profiles" / "one.json",
                                  R"({"name": "One", "device": "mirabox-n3-v3", "pages": [{"name": "P", "keys": {}}]})");
    corvanel::testing::write_file(dir / "data" / "settings.json", R"({"brightness": 40})");
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    // No system font: keys draw without titles, and the log says so.
    auto started = app::start_up(folders, {});
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->model_errors.size(), 1u);
    // The only file in the devices folder is bad, so these four models come from elsewhere, and
    // the bad file doesn't cost the program any of them. The number changes when a model is added
    // or removed.
    EXPECT_EQ(started->device_models.size(), 4u);
    const std::string log = read_log(dir / "logs" / "corvanel.log");
    const auto model_line = log.find("bad.json");
    const auto profile_line = log.find("empty.json: has no pages");
    const auto font_line = log.find("No system font found; keys will draw without titles");
    // A failed find gives npos, the largest value, so a missing model line or profile line fails
    // one of these two comparisons. A missing font line would pass as the right-hand side, which
    // is why it gets its own check against npos.
    EXPECT_LT(model_line, profile_line);
    EXPECT_LT(profile_line, font_line);
    EXPECT_NE(font_line, std::string::npos);
    EXPECT_FALSE(started->fonts->default_font());

    ASSERT_TRUE(started->shared);
    // main keeps the shared state locked until the test ends, so nothing below takes the lock
    // again.
    auto main = started->shared->lock();
    EXPECT_EQ(main->device_models, started->device_models);
    EXPECT_EQ(main->model_errors, started->model_errors);
    EXPECT_EQ(main->profile_messages, std::vector<std::string>{"empty.json: has no pages"});
    ASSERT_EQ(main->profile_list.size(), 1u);
    // Shows that the settings read from the file also reach the shared state, not just the
    // returned one.
    EXPECT_EQ(main->brightness, 40);
    EXPECT_TRUE(main->connected_decks.empty());
    log::set_log_clock(nullptr);
}

// The walk that closes the data folder's folders goes on beside the start: one held by a
// folder that stopped answering (a mount of pictures) holds up nothing of it.
TEST(StartUp, GoesOnWhileTheWalkOverTheDataFolderIsHeld) {
    TempDir dir;
    corvanel::testing::write_file(dir / "data" / "settings.json", R"({"brightness": 40})");
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    auto walked = std::make_shared<std::promise<fs::path>>();
    auto release = std::make_shared<std::promise<void>>();
    // Both promises are held by shared_ptr and captured by value, because the walk runs on another
    // thread and may outlast the test's locals. share() turns the move-only future into one that
    // can be copied along with the lambda.
    const CloseFolders held_walk = [walked, held = release->get_future().share()](const fs::path& data) {
        // A promise takes a value only once and throws on a second, so this also relies on one
        // walk per start.
        walked->set_value(data);
        held.wait();
    };
    auto started = std::async(std::launch::async, [&] { return app::start_up(folders, {}, held_walk); });
    // Let go on every way out, so that a start that waits for the walk ends too.
    struct LetGo {
        std::shared_ptr<std::promise<void>> release;
        // Runs before the destructor of started, which waits for its thread. Nothing else in the
        // test may release the walk, as a second set_value would throw.
        ~LetGo() { release->set_value(); }
    } let_go{release};
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "start-up waited for the walk";
    auto state = started.get();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->settings.brightness, 40);
    ASSERT_TRUE(files_written(*state->shared));
    // The start doesn't wait for the walk, so the walk may begin only after the start has
    // returned. Hence a wait here rather than a direct look.
    auto walk = walked->get_future();
    ASSERT_EQ(walk.wait_for(30s), std::future_status::ready) << "the walk never began";
    EXPECT_EQ(walk.get(), dir / "data");
}

TEST(StartUp, KnowsTheStreamDockAppByItsProgramName) {
    // The accepted names take two forms, both regardless of case: a name that begins with "stream
    // dock", whatever follows, and exactly "streamdock.exe".
    for (const char* name : {"Stream Dock.exe", "STREAM DOCK AJAZZ.EXE", "stream dock", "StreamDock.exe", "streamdock.exe"})
        EXPECT_TRUE(core::is_stream_dock_name(name)) << name;
    // "StreamDock" lacks the ending that the one-word form needs, "streamdock.exe.bak" goes on
    // past it, and "my stream dock.exe" has the words but not at the start.
    for (const char* name : {"StreamDock", "streamdock.exe.bak", "my stream dock.exe", "Stream-Dock.exe", ""})
        EXPECT_FALSE(core::is_stream_dock_name(name)) << name;
    auto processes = std::make_shared<platform::FakeProcesses>();
    processes->set_running({{1, "bash"}, {7, "Stream Dock.exe"}, {9, "StreamDock.exe"}});
    // Processes 7 and 9 both match; the first in the list is returned, with its name spelled as it
    // was listed.
    EXPECT_EQ(core::ProcessListStreamDockFinder(processes).find(), "Stream Dock.exe");
    processes->set_running({});
    EXPECT_EQ(core::ProcessListStreamDockFinder(processes).find(), std::nullopt);
}

// Finds the app whatever is running on the test machine, so the last start-up step has something
// to report.
class RunningStreamDock final : public core::StreamDockFinder {
public:
    std::optional<std::string> find() override { return "Stream Dock.exe"; }
};

TEST(StartUp, AFirstStartGetsTheStarterTheDefaultsAndTheAutostartEntry) {
    TempDir dir;
    log::set_log_clock(
        std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
    // Files that aren't profiles don't count: the starter goes in beside them.
    corvanel::testing::write_file(dir / "config" / "Corvanel" / "profiles" / "old.JSON", "{}");
    // Neither file may be read as a profile: the "{}" in old.JSON, with its upper-case extension,
    // would otherwise add a complaint to the log compared below.
    corvanel::testing::write_file(dir / "config" / "Corvanel" / "profiles" / "notes.txt", "");
    platform::FixedKnownFolders folders(dir / "config" / "Corvanel", dir / "state" / "Corvanel" / "logs");
    auto started = start_up(folders);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(fs::exists(dir / "config" / "Corvanel" / "profiles" / "starter.json"));
    EXPECT_EQ(started->settings, core::Settings{});
    EXPECT_EQ(started->shared->lock()->stream_dock_exe, std::nullopt);
    // The entry goes under the temporary folder, so the autostart entries of whoever runs the
    // tests stay untouched. Both starts share this object and so act on the same entry.
    const auto autostart =
        std::make_shared<platform::XdgAutostart>(dir / "config" / "autostart", fs::path("/usr/bin/corvanel"));
    bring_autostart_in_line(*started->shared, autostart);
    // The wait inside start_up came before the autostart change was asked for, so the writer has
    // to be waited for again before the entry is read.
    ASSERT_TRUE(files_written(*started->shared));
    EXPECT_EQ(read_file(autostart->entry_path()).find("Exec=\"/usr/bin/corvanel\" --tray\n") != std::string::npos, true);
    // Read before the second start, which logs to the same file.
    EXPECT_EQ(read_log(dir / "state" / "Corvanel" / "logs" / "corvanel.log"),
              "2025-06-01 00:00:00Z Corvanel 1.5.0 starting\n");

    // Turned off in the settings: the next start removes the entry.
    corvanel::testing::write_file(dir / "config" / "Corvanel" / "settings.json", R"({"start_with_windows": false})");
    auto again = start_up(folders);
    ASSERT_TRUE(again) << again.error();
    bring_autostart_in_line(*again->shared, autostart);
    ASSERT_TRUE(files_written(*again->shared));
    EXPECT_FALSE(fs::exists(autostart->entry_path()));
    log::set_log_clock(nullptr);
}

TEST(StartUp, LogsTheStepsInOrderEndingWithTheStreamDockApp) {
    TempDir dir;
    log::set_log_clock(
        std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
    corvanel::testing::write_file(dir / "data" / "devices" / "bad.json", "[]");
    corvanel::testing::write_file(dir / "data" / "profiles" / "empty.json",
                                  R"({"name": "E", "device": "d", "pages": []})");
    corvanel::testing::write_file(dir / "data" / "packs" / "Broken" / "pack.json", "{");
    // Broken settings add no log line: the six counted below are the start, the model, the
    // profile, the pack, the font and the Stream Dock app.
    corvanel::testing::write_file(dir / "data" / "settings.json", "not settings");
    platform::FixedKnownFolders folders(dir / "data", dir / "logs");
    // Only the finder is filled in. Leaving out the font catalog is what brings the font line into
    // the log.
    StartupServices services;
    services.stream_dock = std::make_shared<RunningStreamDock>();
    auto started = app::start_up(folders, services);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->shared->lock()->stream_dock_exe, "Stream Dock.exe");
    EXPECT_TRUE(started->shared->lock()->start_with_windows);  // bad settings: the defaults
    const std::string log = read_log(dir / "logs" / "corvanel.log");
    std::vector<std::string> lines;
    // The timestamp and the space after it, "2025-06-01 00:00:00Z ", take 21 characters, which are
    // cut off. The first line starts at 0 and has its newline at 44, so 23 characters from 21 on
    // are kept, "Corvanel 1.5.0 starting", and the next line begins at 45. A line without a
    // timestamp would be cut in the wrong place, and text after the last newline is left out.
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at + 21, end - at - 21));
    // Stops the test here if lines are missing, since the checks below index up to lines[5].
    ASSERT_EQ(lines.size(), 6u) << log;
    EXPECT_EQ(lines[0], "Corvanel 1.5.0 starting");
    EXPECT_TRUE(lines[1].find("bad.json") != std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "empty.json: has no pages");
    // A pack is reported by its full folder path, whereas the profile above is named by its file
    // alone.
    EXPECT_TRUE(lines[3].starts_with((dir / "data" / "packs" / "Broken").string() + ": ")) << lines[3];
    EXPECT_EQ(lines[4], "No system font found; keys will draw without titles");
    EXPECT_EQ(lines[5], "Stream Dock.exe is running; it also draws on the deck");
    log::set_log_clock(nullptr);
}

TEST(StartUp, FailsBeforeLoggingWhenAFolderIsUnknown) {
    TempDir dir;
    platform::FixedKnownFolders no_data("", dir / "logs");
    auto started = start_up(no_data);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Couldn't find the data folder");
    // The log folder is known, yet it isn't made: both folders must be known before either is
    // touched. A data folder that is known but refused fails later, once logging has begun.
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

}  // namespace
}  // namespace corvanel::app
