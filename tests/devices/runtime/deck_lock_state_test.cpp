// A deck that sleeps while the session is locked, with the program's lock state source
// (logind's, on a private bus): the deck reads the last answer and never waits for the bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "dbus.h"
#include "deck_harness.h"
#include "logind_stand_in.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAkp153 = "ajazz-akp153e-rev2";

std::unique_ptr<PrivateBus> started_bus() {
    std::string error;
    auto bus = PrivateBus::start(error);
    EXPECT_TRUE(bus) << error;
    return bus;
}

// One deck of one key whose press types "A", asleep while the session is locked (and only
// then), whose session's lock state is the program's source on `bus`.
struct LockedDeck {
    explicit LockedDeck(const std::string& bus)
        : h({profile_of("Main", kAkp153,
                        {page_of("Home", {{0, coloured_key("#FF0000", profiles::Action::Hotkey{{{"A"}}})}})})},
            [](core::MainBlock& main) {
                main.sleep_minutes = 0;
                main.sleep_when_locked = true;
            }) {
        h.session->lock = platform::make_logind_lock_state_source(bus);
        h.session->tells_ = h.session->lock->watch_changes([shared = h.shared] { shared->tick_signal().bump(); });
        h.start();
        deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    }
    bool pressed_and_acted(std::size_t runs) {
        const auto shows = h.deck(deck).shows();
        h.input(deck, 13, 1);
        h.input(deck, 13, 0);
        return h.eventually([&] { return h.actions->ran().size() == runs && h.deck(deck).shows() > shows; });
    }
    DeckHarness h;
    PluggedDeck deck;
};

// A bus that takes the connection and never answers (its daemon stopped): the deck's ticks,
// each of which looks at the lock state, and its presses go on as if the session weren't
// locked.
TEST(DeckLockState, ABusThatNeverAnswersCostsTheDeckNothing) {
    auto bus = started_bus();
    ASSERT_TRUE(bus);
    ASSERT_EQ(::kill(bus->pid(), SIGSTOP), 0);
    LockedDeck d(bus->address());
    ASSERT_TRUE(d.h.eventually([&] { return d.h.deck(d.deck).shows() >= 1; }));
    d.h.advance(180s, &d.deck, 60s);
    const bool acted = d.pressed_and_acted(1);
    ::kill(bus->pid(), SIGCONT);
    ASSERT_TRUE(acted) << "the deck waited on the stopped bus";
    EXPECT_FALSE(d.h.logged("AKP153-type deck sleeps"));
}

// Once logind has told the lock state the deck follows it without waiting for its next
// look: it sleeps while the session is locked, a press then does nothing, and unlocking
// wakes it.
TEST(DeckLockState, TheDeckSleepsWhileTheSessionIsLockedOnceThatIsKnown) {
    auto bus = started_bus();
    ASSERT_TRUE(bus);
    LogindStandIn logind(bus->address(), true);
    LockedDeck d(bus->address());
    ASSERT_TRUE(d.h.eventually([&] { return d.h.logged("AKP153-type deck sleeps"); }));
    EXPECT_TRUE(d.h.eventually([&] { return d.h.deck(d.deck).brightness() == 0; }));
    d.h.settle(d.deck);
    d.h.input(d.deck, 13, 1);
    d.h.input(d.deck, 13, 0);
    d.h.settle(d.deck);
    EXPECT_TRUE(d.h.actions->ran().empty());

    logind.set_locked(false);
    ASSERT_TRUE(d.h.eventually([&] { return d.h.logged("AKP153-type deck wakes"); }));
    EXPECT_TRUE(d.h.eventually([&] { return d.h.deck(d.deck).brightness() > 0; }));
    d.h.settle(d.deck);
    EXPECT_TRUE(d.pressed_and_acted(1));
}

}  // namespace
}  // namespace corvanel::testing
