// A failed install on the real deck runtime and a fake deck: the decks go dark for the
// install and come back when it fails.
#include <gtest/gtest.h>

#include <thread>

#include "deck_harness.h"
#include "devices/deck_runtime.h"
#include "update_fixture.h"

namespace corvanel::updates {
namespace {

using namespace std::chrono_literals;
using corvanel::testing::coloured_key;
using corvanel::testing::DeckHarness;
using corvanel::testing::page_of;
using corvanel::testing::profile_of;

constexpr const char* kAkp153 = "ajazz-akp153e-rev2";

// The deck runtime on a fake deck, with the update's deck hooks wired as the program
// wires them.
TEST(FailedInstall, TheDecksGoDarkAndComeBack) {
    DeckHarness h({profile_of("Main", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000")}})})});
    corvanel::testing::TempDir keys;
    testing::MinisignKeyPair key{keys.path(), "release"};
    auto processes = std::make_shared<platform::FakeProcesses>();
    // The install has to fail at the point where the installer is started, so the program it names
    // never runs.
    processes->fail_starts("Exec format error");
    auto clock = std::make_shared<platform::ManualClock>();
    auto services = std::make_shared<UpdateServices>();
    services->config.pubkey = key.configured_key();
    services->ports.https = std::make_shared<platform::FakeHttpsClient>();
    services->ports.processes = processes;
    services->ports.temp_folder = keys.path();
    services->clock = clock;
    // Both hooks hold the harness by reference; it is declared before `services`, so it is still
    // there when the install calls them.
    services->decks_ended = [&] { devices::stop_decks(*h.shared, 10s); };
    services->decks_back = [&] { h.start(); };
    auto folder = platform::PrivateTempFolder::make(keys.path(), "download-");
    ASSERT_TRUE(folder);
    core::InstallerFile installer{std::make_shared<platform::PrivateTempFolder>(std::move(*folder)), {}};
    installer.path = installer.folder->path() / "corvanel-installer";
    corvanel::testing::write_file(installer.path, "installer");
    // Replaces the whole mode, leaving 0600: the owner may read and write, and nobody may execute.
    std::filesystem::permissions(installer.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    *h.shared->update().pending.lock() = core::PendingUpdate{
        {"1.6.0", "https://updates.test/x.run", key.sign_release("installer", "1.6.0", "x.run")}, installer};

    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    // The install sleeps on the manual clock, which this thread alone moves, so it needs a thread
    // of its own.
    std::thread installing([&] { install_or_check_update(h.shared, services); });
    // Advancing before the install sleeps would move the clock too early, so its sleep is awaited
    // first; the dark screen is then checked while the install is held there.
    clock->wait_for_sleepers(1);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).screen_off(); }));
    clock->advance(400ms);
    // After the join the install is over, so the note read next is its final one.
    installing.join();

    EXPECT_EQ(update_note(h.shared->update()), "Couldn't install it");
    ASSERT_TRUE(h.eventually([&] { return !h.deck(deck).screen_off() && h.deck(deck).shows() >= 1; }));
    const auto lines = h.log_lines();
    // One line comes from plugging the deck in, the second from the start in `decks_back`; a count
    // of 1 would mean the deck was never connected again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ajazz AKP153E (rev. 2) connected"), 2);
    // Connecting twice must still leave a single entry for the one deck.
    EXPECT_EQ(h.shared->lock()->connected_decks.size(), 1u);
    EXPECT_TRUE(h.quit());
}

}  // namespace
}  // namespace corvanel::updates
