// The program's top on fakes: with no simulated decks asked for, it drives exactly the
// decks of the HID backend it is given, and a quit request clears them and ends with 0.
#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "devices/sim/fake_deck.h"
#include "platform/hid_fake.h"
#include "platform/manual_clock.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, DrivesTheGivenDecksAndClearsThemWhenAskedToQuit) {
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
    ProgramServices services;
    services.folders = std::make_shared<platform::FixedKnownFolders>(dir / "data", dir / "state/logs");
    services.environment = std::make_shared<platform::FakeEnvironment>();
    services.fonts = std::make_shared<platform::FakeFontCatalog>();
    services.hid = hid;
    services.clock = std::make_shared<platform::ManualClock>();
    services.idle = std::make_shared<platform::SettableIdleTime>();
    services.lock = std::make_shared<platform::SettableLockState>();
    services.quit = quit;

    auto exit_code = std::async(std::launch::async, [&] { return run_program(services); });
    // Asked to quit on every way out, so a failed check can't leave the future's
    // destructor waiting for a program that was never told to stop.
    struct QuitOnExit {
        platform::ManualQuitSignals& quit;
        ~QuitOnExit() { quit.request(); }
    } quit_on_exit{*quit};
    devices::sim::FakeDeck seen(1024, 1025);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.shows() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        seen.sync(*hid, deck.path);
    }
    ASSERT_GT(seen.shows(), 0u) << "the deck was never drawn";

    quit->request();
    ASSERT_EQ(exit_code.wait_for(30s), std::future_status::ready);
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

}  // namespace
}  // namespace corvanel::app
