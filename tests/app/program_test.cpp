// The program's top on fakes: with no simulated decks asked for, it drives exactly the
// decks of the HID backend it is given, shows its window unless "--tray" is given, and
// the menu's Quit clears the decks and ends the loop with 0, once the user agrees where the
// page holds edits the program refused to save.
#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "devices/sim/fake_deck.h"
#include "platform/hid/hid_fake.h"
#include "platform/base/manual_clock.h"
#include "platform/tray/tray_fake.h"
#include "platform/window/window_headless.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

using namespace std::chrono_literals;
using MadeTray = tl::expected<std::unique_ptr<platform::Tray>, std::string>;

const platform::HidDeviceRecord kDeck{.path = "/dev/hidraw5",
                                      .product = "Deck",
                                      .manufacturer = std::nullopt,
                                      .serial = "A1",
                                      .vendor_id = 0x0300,
                                      .product_id = 0x3010,
                                      .usage_page = 0xFFA0,
                                      .usage = 1};

// The program's services on fakes in `dir`, with a deck plugged in, started with "--tray".
ProgramServices fake_services(const std::filesystem::path& dir, std::shared_ptr<platform::QuitSignals> quit,
                              std::shared_ptr<platform::FakeHidBackend> hid) {
    hid->plug(kDeck, 513, 1025);
    ProgramServices services;
    services.folders = std::make_shared<platform::FixedKnownFolders>(dir / "data", dir / "state/logs");
    services.environment = std::make_shared<platform::FakeEnvironment>();
    services.fonts = std::make_shared<platform::FakeFontCatalog>();
    services.hid = std::move(hid);
    services.clock = std::make_shared<platform::ManualClock>();
    services.idle = std::make_shared<platform::SettableIdleTime>();
    services.lock = std::make_shared<platform::SettableLockState>();
    services.quit = std::move(quit);
    services.shell = std::make_shared<platform::HeadlessShell>();
    services.make_tray = [](const std::filesystem::path&, const platform::WriteAway&) {
        return MadeTray(std::make_unique<platform::RecordingTray>());
    };
    services.arguments = {"corvanel", "--tray"};
    return services;
}

// Where a start holds, as on a disk or a bus that stopped answering: the system font is never
// found, or the notification-area icon is never made. What holds gives up after a minute
// and ends the process with exit code 3, so that a start nothing ends fails rather than hangs.
[[noreturn]] void hold_the_start() {
    std::promise<void> never;
    (void)never.get_future().wait_for(60s);
    std::_Exit(3);
}

class HeldFontCatalog final : public platform::FontCatalog {
public:
    std::map<std::string, std::filesystem::path> installed_fonts() const override { return {}; }
    std::optional<std::filesystem::path> system_font() const override { hold_the_start(); }
};

// A quit signal is answered from the first moment of the start: one whose start is held ends
// the program where the start stands, with exit code 0, the deck it hadn't started left as it
// was. Each start runs in a process of its own, which the end ends.
TEST(RunProgramDeathTest, AQuitSignalEndsAStartThatIsHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* where : {"system font", "icon"}) {
        EXPECT_EXIT(
            {
                corvanel::testing::TempDir dir;
                auto quit = std::make_shared<platform::ManualQuitSignals>();
                auto services = fake_services(dir.path(), quit, std::make_shared<platform::FakeHidBackend>());
                if (std::string_view(where) == "system font") services.fonts = std::make_shared<HeldFontCatalog>();
                else services.make_tray = [](const std::filesystem::path&, const platform::WriteAway&) -> MadeTray {
                    hold_the_start();
                };
                quit->request();
                (void)run_program(services);
                std::_Exit(4);
            },
            ::testing::ExitedWithCode(0), "")
            << "held at the " << where;
    }
}

// Whether `done` holds within 30 s of real time.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The program run on fakes, in a folder of its own, with one deck plugged in and started in
// the tray; asked to quit on every way out, so a failed check can't leave the program
// running under a test that has ended.
struct ProgramOnFakes {
    ProgramOnFakes() {
        services = fake_services(dir.path(), quit, hid);
        services.clock = clock;
        services.shell = shell;
        services.make_tray = [this](const std::filesystem::path&, const platform::WriteAway&) {
            auto made = std::make_unique<platform::RecordingTray>();
            tray = made.get();
            return MadeTray(std::move(made));
        };
        exit_code = std::async(std::launch::async, [this] { return run_program(services); });
    }
    ~ProgramOnFakes() {
        // Not to one that has ended: a second quit signal ends the process.
        if (exit_code.valid() && exit_code.wait_for(0s) != std::future_status::ready) quit->request();
        while (exit_code.valid() && exit_code.wait_for(10ms) != std::future_status::ready) clock->advance(100ms);
    }

    // Whether the menu, which is built on the shell's thread, has its Quit item by now.
    bool menu_has_quit() {
        auto has_quit = std::make_shared<std::promise<bool>>();
        auto menu_read = has_quit->get_future();
        if (!shell->post([this, has_quit] { has_quit->set_value(tray != nullptr && tray->find("quit").has_value()); }))
            return false;
        return menu_read.wait_for(30s) == std::future_status::ready && menu_read.get();
    }

    // Whether the program ends within `limit`, its clock moving on meanwhile.
    bool ends_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (exit_code.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
            clock->advance(100ms);
        return exit_code.wait_for(0s) == std::future_status::ready;
    }

    std::string log() const { return corvanel::testing::read_log(dir / "state/logs" / "corvanel.log"); }

    corvanel::testing::TempDir dir;
    const platform::HidDeviceRecord& deck = kDeck;
    std::shared_ptr<platform::FakeHidBackend> hid = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<platform::ManualQuitSignals> quit = std::make_shared<platform::ManualQuitSignals>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    platform::RecordingTray* tray = nullptr;  // owned by the program while it runs
    ProgramServices services;
    std::future<int> exit_code;
};

TEST(RunProgram, DrivesTheGivenDecksAndTheMenusQuitClearsThem) {
    ProgramOnFakes program;
    auto& hid = *program.hid;
    const auto& deck = program.deck;
    devices::sim::FakeDeck seen(1024, 1025);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.shows() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        seen.sync(hid, deck.path);
    }
    ASSERT_GT(seen.shows(), 0u) << "the deck was never drawn";
    EXPECT_FALSE(program.shell->main_visible()) << "--tray keeps the window hidden";
    ASSERT_TRUE(program.menu_has_quit()) << "the menu was set";

    ASSERT_TRUE(program.shell->post([tray = program.tray] { tray->choose("quit"); }));
    ASSERT_TRUE(program.ends_within(30s));
    EXPECT_EQ(program.exit_code.get(), 0);
    seen.sync(hid, deck.path);
    EXPECT_TRUE(seen.violations().empty());
    EXPECT_TRUE(seen.screen().empty());
    EXPECT_EQ(seen.last_command(), "HAN");
    // Nothing was simulated.
    EXPECT_FALSE(std::filesystem::exists(program.dir / "state/simulated"));
    // Start-up brought autostart in line with the default setting: on, in the configuration
    // home beside the data folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(program.dir / "autostart" / "corvanel.desktop"));
}

constexpr const char* kNotSaved =
    "The changes to Big aren't saved, because it's too large to save: remove pictures or text, or split it into profiles.";

// While the page holds edits the program refused to save, the menu's Quit asks first, naming
// them: "Keep editing" keeps the program (and so the page and its edits); a yes quits, and
// the log says what was lost.
TEST(RunProgram, TheMenusQuitAsksFirstWhileThePageHoldsEditsNotSaved) {
    ProgramOnFakes program;
    auto& shell = *program.shell;
    ASSERT_TRUE(program.menu_has_quit());
    ASSERT_TRUE(shell.post([&] { shell.hold_unsaved_edits(kNotSaved); }));
    const auto choose_quit = [&] { ASSERT_TRUE(shell.post([tray = program.tray] { tray->choose("quit"); })); };

    choose_quit();
    ASSERT_TRUE(eventually([&] { return shell.quit_questions().size() == 1; }));
    EXPECT_TRUE(shell.main_visible()) << "the question is asked over the window";
    shell.answer_quit_question(false);
    EXPECT_FALSE(program.ends_within(1500ms)) << "Keep editing";

    choose_quit();
    ASSERT_TRUE(eventually([&] { return shell.quit_questions().size() == 2; }));
    shell.answer_quit_question(true);
    ASSERT_TRUE(program.ends_within(30s));
    EXPECT_EQ(program.exit_code.get(), 0);
    EXPECT_EQ(shell.quit_questions(), (std::vector<std::string>{kNotSaved, kNotSaved}));
    EXPECT_NE(program.log().find(std::string("Quitting without the changes the page couldn't save: ") + kNotSaved),
              std::string::npos)
        << program.log();
}

// A quit signal can't be asked about: the program quits at once and logs what was lost.
TEST(RunProgram, AQuitSignalQuitsAtOnceAndLogsTheEditsNotSaved) {
    ProgramOnFakes program;
    auto& shell = *program.shell;
    ASSERT_TRUE(program.menu_has_quit());
    ASSERT_TRUE(shell.post([&] { shell.hold_unsaved_edits(kNotSaved); }));
    program.quit->request("SIGTERM");
    ASSERT_TRUE(program.ends_within(30s));
    EXPECT_EQ(program.exit_code.get(), 0);
    EXPECT_TRUE(shell.quit_questions().empty());
    const auto log = program.log();
    const auto received = log.find("SIGTERM received");
    const auto lost = log.find(std::string("Quitting without the changes the page couldn't save: ") + kNotSaved);
    EXPECT_NE(received, std::string::npos) << log;
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_LT(received, lost) << log;
}

TEST(StartsInTray, OnlyTheExactArgument) {
    const struct {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        {{"corvanel"}, false},
        {{"corvanel", "--tray"}, true},
        {{"--tray"}, true},  // the program path counts too
        {{"corvanel", "--TRAY"}, false},
        {{"corvanel", "--tray2"}, false},
        {{"corvanel", " --tray"}, false},
        {{"corvanel", "-v", "--tray"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(starts_in_tray(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace corvanel::app
