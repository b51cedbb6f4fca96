// The built program, run as a user runs it on a headless X server with a private session
// bus, with two simulated decks in a home of its own: it shows its window (kept as a
// screenshot among the test artefacts), draws the starter profile, follows a page key
// pressed on the deck, names every thread it starts, and on SIGTERM takes the menu's Quit path, leaves both decks
// cleared and dark and ends with exit code 0. A folder of its data folder that never answers
// keeps nothing from coming up, and SIGTERM ends a start that a file holds for good.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus.h"
#include "line_client.h"
#include "platform/desktop/autostart.h"
#include "program_harness.h"
#include "render/codec.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace corvanel::testing {
namespace {

[[maybe_unused]] const auto* const kXvfb = use_xvfb();

// One run of the program: its home, its two simulated decks' files and its session bus.
class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(akp.model && n3.model);
        std::string error;
        bus = PrivateBus::start(error);
        ASSERT_TRUE(bus) << error;
    }

    TempDir home{"corvanel-program"};
    const DeckFiles akp = DeckFiles::first(home.path(), "ajazz-akp153e-rev2");
    const DeckFiles n3 = DeckFiles::first(home.path(), "mirabox-n3-v3");
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(ProgramRun, ShowsItsWindowDrivesTwoSimulatedDecksAndLeavesThemDarkOnQuit) {
    Program program(CORVANEL_PROGRAM, home.path(), bus->address());
    ASSERT_TRUE(eventually([&] { return akp.picture() && n3.picture(); })) << "no deck pictures";

    // The editor window, painted on the page's dark ground, kept for people to look at.
    std::optional<render::Image> window;
    ASSERT_TRUE(eventually([&] {
        window = window_picture("Corvanel");
        return window && shows_text(*window);
    })) << "the editor window never showed its page";
    EXPECT_EQ(window->width(), 1320u);
    EXPECT_EQ(window->height(), 860u);
    EXPECT_TRUE(near(window->pixel(4, 4), 0x0F, 0x11, 0x15));
    fs::create_directories(CORVANEL_ARTEFACTS);
    const auto png = render::encode_png(*window);
    ASSERT_TRUE(png);
    std::ofstream(fs::path(CORVANEL_ARTEFACTS) / "editor-window.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

    // The starter profile's first page: its Text Editor key on its own colour.
    ASSERT_TRUE(eventually([&] { return akp.replay().shows() > 0; }));
    auto before = akp.replay();
    EXPECT_TRUE(before.violations().empty()) << before.violations().front();
    auto key0 = before.user_sees(*akp.model, 0);
    ASSERT_TRUE(key0);
    EXPECT_TRUE(near(key0->pixel(12, 12), 0x17, 0x30, 0x4D));
    // The picture file, written after each show, comes to show the same key in the first
    // cell of the grid.
    EXPECT_TRUE(eventually([&] {
        auto sheet = akp.picture();
        return sheet && near(sheet->pixel(8 + 12, 8 + 12), 0x17, 0x30, 0x4D);
    })) << "the picture file doesn't show the first page";

    // The page key ("More ›", position 16) moves the deck to the next page: position 0
    // becomes "‹ Back", without the Text Editor key's colour.
    EXPECT_EQ(ask_socket(akp.file(".sock"), "press 16\nrelease 16\n"), "ok\nok\n");
    ASSERT_TRUE(eventually([&] {
        auto now = akp.replay();
        auto seen = now.user_sees(*akp.model, 0);
        return seen && !near(seen->pixel(12, 12), 0x17, 0x30, 0x4D);
    })) << "the page didn't change";
    ASSERT_TRUE(eventually([&] {
        auto picture = akp.picture();
        return picture && !near(picture->pixel(8 + 12, 8 + 12), 0x17, 0x30, 0x4D);
    })) << "the picture file didn't follow";

    // Every thread the program starts is named for what it does: only the main thread
    // carries the process's name (the libraries' own threads name themselves).
    std::vector<std::string> unnamed;
    const fs::path tasks = fs::path("/proc") / std::to_string(program.pid()) / "task";
    for (const auto& task : fs::directory_iterator(tasks)) {
        if (task.path().filename() == std::to_string(program.pid())) continue;
        auto name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == "corvanel") unnamed.push_back(task.path().filename().string());
    }
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " threads carry the process's name, the first "
                                 << (unnamed.empty() ? "" : unnamed.front());

    // Quitting: SIGTERM takes the menu's Quit path; both decks end cleared and dark, and
    // the program ends with 0.
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
    // Start-up in the empty home: its first log line, and the autostart entry that the
    // default setting asks for, starting this very program file with "--tray".
    const auto log = read_file(home / ".local/state/Corvanel/logs/corvanel.log");
    EXPECT_TRUE(log.substr(0, 45).ends_with("Z Corvanel 1.5.0 starting\n")) << log;
    EXPECT_EQ(read_file(home / ".config/autostart/corvanel.desktop"),
              platform::autostart_entry_text(fs::canonical(CORVANEL_PROGRAM)));
    EXPECT_NE(log.find("SIGTERM received\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Tray: quit\n"), std::string::npos) << log;
    for (const auto* deck : {&akp, &n3}) expect_left_dark(*deck);
}

// The environment that puts the stand-in for a mount that stopped answering in front of the C
// library: every open of a path holding `part` never returns. The sanitizers' run-time
// then doesn't come first, which it is told to allow.
std::vector<std::string> stuck_open(const std::string& part) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + CORVANEL_STUCK_OPEN, "CORVANEL_STUCK_OPEN=" + part,
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
}

// A folder of pictures in the data folder that stopped answering before the start (a mount):
// the decks come up all the same, and SIGTERM quits with both of them dark.
TEST_F(ProgramRun, ComesUpAndQuitsWithAFolderOfTheDataFolderThatNeverAnswers) {
    fs::create_directories(home / ".config/Corvanel/stuck-pictures");
    Program program(CORVANEL_PROGRAM, home.path(), bus->address(), {"--tray"}, stuck_open("stuck-pictures"));
    ASSERT_TRUE(eventually([&] { return akp.picture() && n3.picture(); }))
        << "the decks never came up\n" << log_tail(home.path());
    program.signal(SIGTERM);
    EXPECT_EQ(describe_status(program.wait()), "exit code 0") << log_tail(home.path());
    for (const auto* deck : {&akp, &n3}) expect_left_dark(*deck);
}

// A start that a file it reads holds for good (the settings, on a disk that stopped
// answering) is ended by SIGTERM all the same: the signal is logged and the program ends with
// 0, the decks it never started left as they were.
TEST_F(ProgramRun, ASignalEndsAStartThatAFileHolds) {
    Program program(CORVANEL_PROGRAM, home.path(), bus->address(), {"--tray"}, stuck_open("settings.json"));
    ASSERT_TRUE(eventually([&] {
        return handles_signal(program.pid(), SIGTERM) &&
               file_text(log_file(home.path())).find("Corvanel 1.5.0 starting") != std::string::npos;
    })) << "the program never started";
    program.signal(SIGTERM);
    EXPECT_EQ(describe_status(program.wait()), "exit code 0") << log_tail(home.path());
    EXPECT_NE(file_text(log_file(home.path())).find("SIGTERM received\n"), std::string::npos)
        << log_tail(home.path());
    for (const auto* deck : {&akp, &n3}) expect_left_dark(*deck, true);
}

}  // namespace
}  // namespace corvanel::testing
