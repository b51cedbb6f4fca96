/*
 * Runs the import commands as the editor would call them, against a temporary home folder, and
 * checks their replies, the files and log they leave, and the shared state. The base fixture wires
 * a fake environment, a recording outlet and the import services into one context, and call()
 * passes a command's JSON arguments through it. A derived fixture adds fake processes and a manual
 * clock for quitting Stream Dock. Two tests deal with work on other threads, so they wait on
 * condition variables, the import gate or the clock's sleepers rather than on real time.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "archive_writer.h"
#include "commands/context.h"
#include "commands/import_commands.h"
#include "devices/device_models.h"
#include "import/quit_stream_dock.h"
#include "import/runs.h"
#include "import/services.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/key_look.h"
#include "files_written.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::import {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::read_log;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// Counts change events under a mutex and wakes waiters, so a test can wait for an event raised on
// another thread. Tests that read the count without the lock do so once the work that raises it
// has finished.
class RecordingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {
        std::lock_guard lock(mutex);
        ++changed;
        cv.notify_all();
    }
    void refresh_tray() override {}
    std::mutex mutex;
    std::condition_variable cv;
    int changed = 0;
};

// The result includes the surrounding quotes, so it goes into a JSON text as a whole value, and a
// path with special characters stays valid.
std::string json_quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// One flat colour, so a single pixel from the middle of a drawn key is enough to tell which
// picture it shows.
std::string png_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    render::Image image(24, 24, render::Image::rgb);
    image.fill(r, g, b);
    const auto png = render::encode_png(image);
    return std::string(png->begin(), png->end());
}

// The member order matters: the paths and the environment are built from home, so it has to be
// declared first, and it is then also removed last.
struct ImportCommands : ::testing::Test {
    TempDir home;
    fs::path config = home / ".config";
    // All three variables point below the temporary home, so looking up folders through this
    // environment doesn't reach the real user's profiles or temporary files.
    std::shared_ptr<platform::FakeEnvironment> env = std::make_shared<platform::FakeEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"HOME", home.path().string()},
                                                        {"XDG_CONFIG_HOME", config.string()},
                                                        {"TMPDIR", (home / "tmp").string()}});
    std::shared_ptr<RecordingOutlet> outlet = std::make_shared<RecordingOutlet>();
    std::shared_ptr<core::Shared> shared;
    std::shared_ptr<ImportServices> services = std::make_shared<ImportServices>();
    commands::EditorContext context;

    ImportCommands() {
        core::MainBlock main;
        main.device_models = devices::builtin_device_models();
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(config / "Corvanel"),
                                                core::SharedSignals{}, std::move(main), outlet);
        // The log clock and folder are set for the whole process, not for this fixture; the
        // destructor takes the clock out again so later tests don't run on it.
        log::set_log_clock(
            std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}));
        log::set_log_folder(home / "logs");
        fs::create_directories(home / "logs");
        services->environment = env;
        context.shared = shared;
        context.import = services;
    }
    ~ImportCommands() override { log::set_log_clock(nullptr); }

    // Finds the command by name and runs its body on the calling thread. The arguments are JSON
    // text, an empty object by default. An unknown name fails the test and gives an empty error,
    // so the caller still gets an outcome it can examine.
    commands::Outcome call(std::string_view name, const std::optional<std::string>& args = "{}") {
        for (const auto& command : commands::import_commands()) {
            if (command.name != name) continue;
            auto outcome = command.body(context, commands::CommandArgs::from_call(std::string(name), args));
            // Checked before the outcome is handed back, because the tests go on to read the files
            // below data().
            EXPECT_TRUE(corvanel::testing::files_written(*shared));
            return outcome;
        }
        ADD_FAILURE() << "no command " << name;
        return tl::unexpected(std::string());
    }
    std::string log() {
        return read_log(home / "logs/corvanel.log");
    }
    fs::path data() const { return shared->paths().data_folder; }
    // The report a reply carries as a JSON string.
    static std::string report_of(const commands::Outcome& outcome) {
        // A failed outcome or a body that isn't a JSON string is recorded as a failure and gives
        // an empty text, so the caller's own checks still run.
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        if (!outcome) return {};
        auto value = json::parse(outcome->body);
        EXPECT_TRUE(value && value->is_string());
        return value && value->is_string() ? value->as_string() : "";
    }

    // Lays out one Stream Dock profile with one page of three keys: a hotkey with a red picture, a
    // clock without a picture, and an action of an unknown kind with a blue one. The last shows
    // that such a key is kept with its picture.
    void stream_dock_fixture() {
        const fs::path dock = config / "HotSpot/StreamDock";
        write_file(dock / "config/StreamDockConfig.ini", "sdProfileName=desk.sdProfile\nDevice=N3\n");
        write_file(dock / "profiles/desk.sdProfile/manifest.json",
                   R"({"Name":"Desk","DeviceUUID":"N3","Pages":{"Pages":["one"]}})");
        const fs::path page = dock / "profiles/desk.sdProfile/profiles/one";
        write_file(page / "manifest.json", R"({"Actions":{
            "0,0":{"UUID":"com.hotspot.streamdock.system.hotkey","States":[{"Image":"red.png","Title":"Copy"}],
                   "Settings":{"Hotkeys":[{"KeyCtrl":true,"VKeyCode":67}]}},
            "1,0":{"UUID":"com.mirabox.streamdock.time.clock","Name":"Clock"},
            "2,0":{"UUID":"com.example.unknown","Name":"Mystery","States":[{"Image":"blue.png"}]}}})");
        write_file(page / "Images/red.png", png_of(220, 20, 20));
        write_file(page / "Images/blue.png", png_of(20, 20, 220));
    }
};

TEST_F(ImportCommands, StreamDockImportShowsTheConvertedProfileOnItsDeck) {
    stream_dock_fixture();
    const std::string report = report_of(call("import_stream_dock"));
    EXPECT_NE(report.find("  Desk: 1 pages, 3 keys  (now showing)\n"), std::string::npos) << report;
    EXPECT_EQ(read_file(data() / "import-report.txt"), report);
    EXPECT_NE(log().find("Imported 1 profiles from Stream Dock\n"), std::string::npos) << log();
    EXPECT_NE(read_file(data() / "settings.json").find(R"("mirabox-n3-v3": "Desk")"), std::string::npos);
    // A lower bound, since the test doesn't depend on how many change events one import raises.
    EXPECT_GE(outlet->changed, 1);

    profiles::Profile shown;
    {
        // The profile is copied while the lock is held, as the pointer leads into the shared
        // state; the drawing below then works on the copy without holding the lock.
        auto main = shared->lock();
        const profiles::Profile* profile = main->shown_profile("mirabox-n3-v3");
        ASSERT_NE(profile, nullptr);
        shown = *profile;
    }
    EXPECT_EQ(shown.name, "Desk");
    EXPECT_EQ(shown.file, "Stream Dock - Desk.json");

    // The page as the deck draws it; the pictures stay beside the test as artefacts.
    const fs::path artefacts = fs::current_path() / "artefacts/stream-dock-import";
    fs::create_directories(artefacts);
    const std::uint32_t side = 64;
    for (const auto& [position, own] : shown.pages.at(0).keys) {
        const profiles::Key key = render::themed_style(shown.pack, own);
        const render::KeyFace face;
        const render::KeyIcon icon = render::resolve_key_icon(shown.pack, key, face);
        const render::Image picture =
            render::compose_key_image(nullptr, data(), key, side, side, false, face, icon);
        ASSERT_EQ(picture.width(), side);
        const auto png = render::encode_png(picture);
        ASSERT_TRUE(png.has_value());
        write_file(artefacts / fmt::format("key-{}.png", position), std::string(png->begin(), png->end()));
        // The fixture's red is 220, 20, 20 and its blue 20, 20, 220, so a channel above 150 at the
        // centre tells the two apart. Position 0 comes from "0,0" and position 2 from "2,0"; the
        // clock at position 1 is only checked for its size.
        const std::uint8_t* middle = picture.pixel(side / 2, side / 2);
        if (position == 0) {
            EXPECT_GT(middle[0], 150) << "the red picture";
        }
        if (position == 2) {
            EXPECT_GT(middle[2], 150) << "the blue picture of a kept key";
        }
    }
}

TEST_F(ImportCommands, MissingSourcesAndUnknownDecksFailBeforeAnythingIsWritten) {
    EXPECT_EQ(call("import_stream_dock").error(), "Stream Dock's profiles weren't found on this PC");
    // The deck is checked ahead of the file: the path doesn't exist either, yet the answer is
    // about the deck.
    EXPECT_EQ(call("import_elgato", R"({"device":"","file":"/nowhere"})").error(), "Pick a deck first");
    EXPECT_EQ(call("import_elgato", R"({"device":"no-such-deck","file":null})").error(), "Pick a deck first");
    EXPECT_EQ(call("import_elgato", R"({"device":"mirabox-n3-v3","file":null})").error(),
              "The Stream Deck app's profiles weren't found on this PC");
    // Leaving the key out is an argument error, unlike the empty device above, which reaches the
    // command's own check.
    EXPECT_EQ(call("import_elgato", R"({"file":null})").error(),
              "invalid args `device` for command `import_elgato`: command import_elgato missing required key "
              "device");
    // The fixture creates the log folder but not the data folder, so its absence shows that none
    // of the five calls wrote there.
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_EQ(log(), "");
}

TEST_F(ImportCommands, TheOverviewFindsTheSourcesWhereTheCommandsLook) {
    // The same object is asked before and after the folders appear, so it has to look at the disk
    // on each question rather than remember its first answer.
    const auto sources = commands::folder_import_sources(env);
    EXPECT_FALSE(sources->stream_dock_found());
    EXPECT_FALSE(sources->elgato_found());
    stream_dock_fixture();
    fs::create_directories(config / "Elgato/StreamDeck/ProfilesV2");
    EXPECT_TRUE(sources->stream_dock_found());
    EXPECT_TRUE(sources->elgato_found());
}

TEST_F(ImportCommands, ElgatoImportAvoidsTheUsersOwnNamesAndKeepsTheShownProfiles) {
    {
        // "Work" is the user's own profile, so the import has to step aside to "Work (2)". The
        // file name "Elgato - Games.json" marks "Games" as an earlier import, so that name is used
        // again without a number.
        auto main = shared->lock();
        profiles::Profile own;
        own.name = "Work";
        own.file = "work.json";
        profiles::Profile earlier;
        earlier.name = "Games";
        earlier.file = "Elgato - Games.json";
        main->profile_list = {own, earlier};
    }
    const fs::path file = home / "export.streamDeckProfile";
    testing::write_archive(file, testing::ArchiveFormat::Zip,
                           {{"a.sdProfile/manifest.json", R"({"Name":"Work","Actions":{}})"},
                            {"b.sdProfile/manifest.json", R"({"Name":"Games","Actions":{}})"}});
    const std::string report =
        report_of(call("import_elgato",
                       fmt::format(R"({{"device":"mirabox-n3-v3","file":{}}})", json_quoted(file.string()))));
    EXPECT_NE(report.find("  Work (2): 1 pages, 0 keys\n  Games: 1 pages, 0 keys\n"), std::string::npos)
        << report;
    EXPECT_TRUE(fs::exists(data() / "profiles/Elgato - Work (2).json"));
    EXPECT_NE(log().find("Imported 2 profiles from Elgato Stream Deck\n"), std::string::npos);
    EXPECT_TRUE(shared->lock()->showing.empty());
    EXPECT_FALSE(fs::exists(data() / "settings.json"));
    // The fixture only names this folder, and is_empty throws on a missing path, so this shows
    // both that the import created it and that it cleared out what it unpacked.
    EXPECT_TRUE(fs::is_empty(home / "tmp"));
}

TEST_F(ImportCommands, AReportFileThatCantBeWrittenIsLoggedAndTheReportStillAnswered) {
    stream_dock_fixture();
    // A folder in the place of the report file makes writing it fail, while the rest of the data
    // folder stays writable.
    fs::create_directories(data() / "import-report.txt");
    const std::string report = report_of(call("import_stream_dock"));
    EXPECT_FALSE(report.empty());
    EXPECT_NE(log().find("Couldn't write the import report: "), std::string::npos) << log();
}

TEST_F(ImportCommands, RunsAtTheSameTimeTakeTurns) {
    stream_dock_fixture();
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int inside = 0;
    int most_inside = 0;
    int saves = 0;
    // Holds the first import in the middle of saving. Waiting gives up the mutex, so if the gate
    // let a second run through, it would get in here and raise most_inside to 2. Once release is
    // set, later calls pass straight through.
    services->before_profile_replace = [&]() -> tl::expected<void, std::string> {
        std::unique_lock lock(mutex);
        ++saves;
        most_inside = std::max(most_inside, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --inside;
        return {};
    };
    std::thread first([&] { EXPECT_TRUE(call("import_stream_dock").has_value()); });
    {
        std::unique_lock lock(mutex);
        // The second run may start only when the first is known to be inside the hook; otherwise
        // either could be the one that is held.
        cv.wait(lock, [&] { return saves == 1; });
    }
    std::thread second([&] { EXPECT_TRUE(call("import_stream_dock").has_value()); });
    while (import_gate().waiting() == 0) std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        // The second run is queued at the gate by now and the first is still held, so a second
        // save here would mean that the gate had let both in.
        EXPECT_EQ(saves, 1);
        release = true;
        cv.notify_all();
    }
    first.join();
    second.join();
    // Each run saves the fixture's single profile once, which makes two in all.
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(most_inside, 1);
}

struct QuitStreamDock : ImportCommands {
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    std::shared_ptr<platform::FakeProcessControl> control = std::make_shared<platform::FakeProcessControl>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    QuitStreamDock() {
        services->processes = processes;
        services->control = control;
        services->clock = clock;
    }
    void seen_running(std::optional<std::string> name) { shared->lock()->stream_dock_exe = std::move(name); }
    // Returns a copy, made while the temporary guard still holds the lock.
    std::optional<std::string> field() { return shared->lock()->stream_dock_exe; }

    // Runs the quit, changing the process list while it waits its two seconds.
    void quit_while(const std::function<void()>& during_wait) {
        std::thread worker([&] { quit_stream_dock_app(*shared, *services); });
        // The clock must not move before the worker sleeps on it: a sleep begun after the advance
        // would count from the later time, and join() would never return.
        clock->wait_for_sleepers(1);
        during_wait();
        clock->advance(std::chrono::seconds(2));
        worker.join();
    }
};

TEST_F(QuitStreamDock, FindsTheAppByItsProgramName) {
    // Case doesn't matter but the .exe ending does. Further words may follow "Stream Dock" when it
    // is written with the space, as in "STREAM DOCK AJAZZ.EXE", while "StreamDockHelper.exe" is
    // another program. The name comes back in the spelling of the process list.
    const std::vector<std::pair<std::string, bool>> names = {
        {"Stream Dock.exe", true}, {"STREAM DOCK AJAZZ.EXE", true}, {"StreamDock.exe", true},
        {"streamdock.EXE", true},  {"StreamDockHelper.exe", false}, {"streamdock", false},
        {"my stream dock", false}};
    for (const auto& [name, found] : names) {
        processes->set_running({{1, "bash"}, {7, name}});
        EXPECT_EQ(find_stream_dock_process(*processes),
                  found ? std::optional<std::string>(name) : std::nullopt)
            << name;
    }
}

TEST_F(QuitStreamDock, AnAppThatDoesntCloseIsEndedByForceOnlyForThisUser) {
    processes->set_running({{10, "StreamDock.exe"}, {11, "StreamDock.exe"}, {12, "bash"}});
    // Process 11 has a matching name but belongs to someone else, so it must be neither asked to
    // close nor forced; only 10 may appear in the two lists below.
    control->other_user(11);
    seen_running("StreamDock.exe");
    quit_while([] {});
    EXPECT_EQ(control->asked_to_end(), std::vector<std::uint32_t>{10});
    EXPECT_EQ(control->terminated(), std::vector<std::uint32_t>{10});
    EXPECT_EQ(field(), "StreamDock.exe");  // the fake list still shows it
    EXPECT_EQ(outlet->changed, 1);
}

TEST_F(QuitStreamDock, AnAppThatClosesInTimeIsNotForced) {
    processes->set_running({{10, "Stream Dock.exe"}});
    seen_running("Stream Dock.exe");
    // The list empties after the request to close but before the two seconds are up, so the look
    // after the wait finds nothing left to force and clears the field.
    quit_while([&] { processes->set_running({}); });
    EXPECT_EQ(control->asked_to_end(), std::vector<std::uint32_t>{10});
    EXPECT_TRUE(control->terminated().empty());
    EXPECT_EQ(field(), std::nullopt);
    EXPECT_EQ(outlet->changed, 1);
}

// The field starts empty here, so although the app is running, the command must only record it and
// not ask it to close.
TEST_F(QuitStreamDock, WithNothingSeenRunningTheCommandOnlyLooksAgain) {
    processes->set_running({{5, "StreamDock.exe"}});
    const auto reply = call("quit_stream_dock");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "null");
    {
        std::unique_lock lock(outlet->mutex);
        // The reply doesn't carry the result of the look, so the field is read only after the
        // change event has been raised.
        outlet->cv.wait(lock, [&] { return outlet->changed == 1; });
    }
    EXPECT_EQ(field(), "StreamDock.exe");
    EXPECT_TRUE(control->asked_to_end().empty());
}

}  // namespace
}  // namespace corvanel::import
