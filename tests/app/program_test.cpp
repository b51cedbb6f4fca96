// The program's top on fakes: with no simulated decks asked for, it drives exactly the
// decks of the HID backend it is given, shows its window unless "--tray" is given, and
// the menu's Quit clears the decks and ends the loop with 0.
#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(RunProgram, DrivesTheGivenDecksAndTheMenusQuitClearsThem) {
    corvanel::testing::TempDir dir;
    auto hid = std::make_shared<platform::FakeHidBackend>();
    const auto& deck = kDeck;
    auto quit = std::make_shared<platform::ManualQuitSignals>();
    platform::RecordingTray* tray = nullptr;  // owned by the program while it runs
    auto services = fake_services(dir.path(), quit, hid);
    const auto clock = std::static_pointer_cast<platform::ManualClock>(services.clock);
    const auto shell = std::static_pointer_cast<platform::HeadlessShell>(services.shell);
    services.make_tray = [&tray](const std::filesystem::path&, const platform::WriteAway&) {
        auto made = std::make_unique<platform::RecordingTray>();
        tray = made.get();
        return MadeTray(std::move(made));
    };

    auto exit_code = std::async(std::launch::async, [&] { return run_program(services); });
    // Asked to quit on every way out, so a failed check can't leave the future's
    // destructor waiting for a program that was never told to stop.
    struct QuitOnExit {
        platform::ManualQuitSignals& quit;
        platform::ManualClock& clock;
        std::future<int>& done;
        ~QuitOnExit() {
            quit.request();
            while (done.valid() && done.wait_for(10ms) != std::future_status::ready) clock.advance(100ms);
        }
    } quit_on_exit{*quit, *clock, exit_code};
    devices::sim::FakeDeck seen(1024, 1025);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.shows() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        seen.sync(*hid, deck.path);
    }
    ASSERT_GT(seen.shows(), 0u) << "the deck was never drawn";
    EXPECT_FALSE(shell->main_visible()) << "--tray keeps the window hidden";
    ASSERT_NE(tray, nullptr);
    // The menu is rebuilt on the shell's thread (a deck's arrival asks for it), so it is
    // read there too.
    auto has_quit = std::make_shared<std::promise<bool>>();
    auto menu_read = has_quit->get_future();
    ASSERT_TRUE(shell->post([tray, has_quit] { has_quit->set_value(tray->find("quit").has_value()); }));
    ASSERT_EQ(menu_read.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(menu_read.get()) << "the menu was set";

    ASSERT_TRUE(shell->post([tray] { tray->choose("quit"); }));
    while (exit_code.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        clock->advance(100ms);
    ASSERT_EQ(exit_code.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(exit_code.get(), 0);
    seen.sync(*hid, deck.path);
    EXPECT_TRUE(seen.violations().empty());
    EXPECT_TRUE(seen.screen().empty());
    EXPECT_EQ(seen.last_command(), "HAN");
    // Nothing was simulated.
    EXPECT_FALSE(std::filesystem::exists(dir / "state/simulated"));
    // Start-up brought autostart in line with the default setting: on, in the configuration
    // home beside the data folder. The entry is written away from the start, which didn't
    // wait for it.
    const auto entry = dir / "autostart" / "corvanel.desktop";
    while (!std::filesystem::is_regular_file(entry) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));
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
