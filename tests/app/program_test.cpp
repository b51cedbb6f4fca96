// The program's top on fakes: with no simulated decks asked for, it drives exactly the
// decks of the HID backend it is given, shows its window unless "--tray" is given, and
// the menu's Quit clears the decks and ends the loop with 0.
#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

TEST(RunProgram, DrivesTheGivenDecksAndTheMenusQuitClearsThem) {
    corvanel::testing::TempDir dir;
    auto hid = std::make_shared<platform::FakeHidBackend>();
    const platform::HidDeviceRecord deck{.path = "/dev/hidraw5",
                                         .product = "Deck",
                                         .manufacturer = std::nullopt,
                                         .serial = "A1",
                                         .vendor_id = 0x0300,
                                         .product_id = 0x3010,
                                         .usage_page = 0xFFA0,
                                         .usage = 1};
    hid->plug(deck, 513, 1025);
    auto quit = std::make_shared<platform::ManualQuitSignals>();
    auto clock = std::make_shared<platform::ManualClock>();
    auto shell = std::make_shared<platform::HeadlessShell>();
    platform::RecordingTray* tray = nullptr;  // owned by the program while it runs
    ProgramServices services;
    services.folders = std::make_shared<platform::FixedKnownFolders>(dir / "data", dir / "state/logs");
    services.environment = std::make_shared<platform::FakeEnvironment>();
    services.fonts = std::make_shared<platform::FakeFontCatalog>();
    services.hid = hid;
    services.clock = clock;
    services.idle = std::make_shared<platform::SettableIdleTime>();
    services.lock = std::make_shared<platform::SettableLockState>();
    services.quit = quit;
    services.shell = shell;
    services.make_tray = [&tray](const std::filesystem::path&) {
        auto made = std::make_unique<platform::RecordingTray>();
        tray = made.get();
        return tl::expected<std::unique_ptr<platform::Tray>, std::string>(std::move(made));
    };
    services.arguments = {"corvanel", "--tray"};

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
    // home beside the data folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "autostart" / "corvanel.desktop"));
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
