// What the deck runtime does where a plain reading of its rules would go wrong: a path
// handed to another device, a deck that stops taking reports, decks plugged in at awkward
// moments or of models loaded later, and brightness values out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "deck_harness.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "devices/quorbeck/device.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAkp153 = "ajazz-akp153e-rev2";

profiles::Profile red_profile(const std::string& device) {
    return profile_of("Main", device, {page_of("Home", {{0, coloured_key("#FF0000")}})});
}

platform::HidDeviceRecord keyboard_at(const std::string& path) {
    platform::HidDeviceRecord record;
    record.path = path;
    record.product = "keyboard";
    record.serial = "AK1";
    record.vendor_id = 0x1234;
    record.product_id = 0x0001;
    record.usage_page = 0x0001;
    record.usage = 0x0006;
    return record;
}

TEST(DeckFaults, OpeningRefusesAPathThatNowLeadsToAnotherDevice) {
    platform::FakeHidBackend hid;
    DeckHarness names({});
    const auto listed = names.record_of(kAkp153, "/dev/hidraw3", "AK1");
    hid.plug(keyboard_at("/dev/hidraw3"), 65, 65);
    auto opened = devices::quorbeck::open_deck(hid, listed, 3, 18, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "DeviceNotFoundError");
    EXPECT_EQ(hid.open_count("/dev/hidraw3"), 0u);
}

TEST(DeckFaults, AReconnectOpensTheDeckWhereTheListingFoundItNotItsOldPath) {
    DeckHarness h({red_profile(kAkp153)});
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    h.hid->unplug(deck.path);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2): HidError(Disconnected)"); }));
    h.hid->replug("/dev/hidraw3", "/dev/hidraw9");     // the deck comes back elsewhere
    h.hid->plug(keyboard_at("/dev/hidraw3"), 65, 65);  // and its old path goes to a keyboard
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) reconnecting"); }));
    // The page shown again on the new connection, read where the deck is now (its old path
    // names the keyboard).
    const PluggedDeck moved{"/dev/hidraw9", deck.model_id, deck.packet_size};
    FakeDeck seen(moved.packet_size, moved.packet_size + 1);
    ASSERT_TRUE(h.eventually([&] {
        seen.sync(*h.hid, moved.path);
        return seen.shows() >= 2 && h.hid->open_count(moved.path) == 2;
    }));
    h.settle(moved);
    seen.sync(*h.hid, moved.path);
    EXPECT_TRUE(h.hid->written("/dev/hidraw3").empty());  // the keyboard got nothing
    EXPECT_TRUE(seen.violations().empty());
}

// Connects a deck, makes it stop taking reports during a press and moves the clock until
// its connection is given up. Gives the deck and the seconds that took.
std::pair<PluggedDeck, int> stalled_deck(DeckHarness& h) {
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    EXPECT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    h.settle(deck);
    h.hid->hold_writes(deck.path, true);
    const int builds = h.faces->builds();
    h.input(deck, 13, 1);  // the pressed picture never goes out
    EXPECT_TRUE(h.eventually([&] { return h.faces->builds() > builds; }));
    const std::string gave_up = "Ajazz AKP153E (rev. 2): The deck didn't take a report within 5 seconds";
    int seconds = 0;
    while (seconds < 10 && !h.logged(gave_up)) {
        h.advance(1s);
        ++seconds;
        for (int i = 0; i < 50 && !h.logged(gave_up); ++i) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(h.logged(gave_up));
    return {deck, seconds};
}

TEST(DeckFaults, ADeckThatStopsTakingReportsIsReconnectedAfterATimeLimit) {
    DeckHarness h({red_profile(kAkp153)});
    const auto [deck, seconds] = stalled_deck(h);
    EXPECT_GE(seconds, 5);

    // Pulled out and plugged in again: the stuck write ends, and the deck is driven anew.
    h.hid->unplug(deck.path);
    h.hid->hold_writes(deck.path, false);
    h.hid->replug(deck.path);
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) reconnecting"); }));
    // The page shown again, on the new connection (the pressed look never was).
    ASSERT_TRUE(h.eventually([&] { return h.hid->open_count(deck.path) == 2 && h.deck(deck).shows() >= 2; }));
    h.settle(deck);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckFaults, AGivenUpConnectionSendsNothingMoreWhenItsDeckAnswersAgain) {
    DeckHarness h({red_profile(kAkp153)});
    const auto deck = stalled_deck(h).first;

    // The deck answers again before the task reconnects: only the report that was on its way
    // arrives; the rest of the old picture must not follow it into the next connection.
    const auto before = h.hid->written(deck.path).size();
    h.hid->hold_writes(deck.path, false);
    h.settle(deck);
    EXPECT_LE(h.hid->written(deck.path).size(), before + 1);
    h.advance(1s);
    ASSERT_TRUE(h.eventually([&] { return h.hid->open_count(deck.path) == 2; }));
    h.settle(deck);
    const auto written = h.hid->written(deck.path);
    for (std::size_t i = before + 1; i < written.size(); ++i) EXPECT_EQ(written[i].connection, 2u) << i;
}

TEST(DeckFaults, ADeckOfAModelLoadedAfterStartUpIsFoundWhenPluggedIn) {
    DeckHarness h({red_profile("custom-deck")});
    h.start();
    auto custom = std::make_shared<devices::DeviceDef>(*devices::builtin_device_models().front());
    custom->id = "custom-deck";
    custom->name = "Custom deck";
    custom->match = {{0x1111, 0x2222, std::nullopt}};
    h.shared->lock()->device_models.push_back(custom);

    auto record = h.record_of(kAkp153, "/dev/hidraw5", "C1");
    record.vendor_id = 0x1111;
    record.product_id = 0x2222;
    h.hid->plug(record, 513, 1025);
    ASSERT_TRUE(h.eventually([&] { return h.logged("Custom deck connected"); }));
    EXPECT_TRUE(h.eventually([&] { return h.hid->written("/dev/hidraw5").size() > 2; }));
}

// The fake backend with hooks that run once: after the first listing (when nobody listens
// for notices yet) and before the first opening of a device.
class HookedBackend final : public platform::HidBackend {
public:
    HookedBackend(std::shared_ptr<platform::FakeHidBackend> fake, std::function<void()> after_enumerate,
                  std::function<void()> before_open = nullptr)
        : fake_(std::move(fake)),
          after_enumerate_(std::move(after_enumerate)),
          before_open_(std::move(before_open)) {}
    tl::expected<std::vector<platform::HidDeviceRecord>, platform::HidError> enumerate() override {
        auto listed = fake_->enumerate();
        if (after_enumerate_) std::exchange(after_enumerate_, nullptr)();
        return listed;
    }
    std::optional<platform::HidDeviceRecord> read_record(const std::string& path) override {
        return fake_->read_record(path);
    }
    tl::expected<std::shared_ptr<platform::HidConnection>, platform::HidError> open(
        const std::string& path) override {
        if (before_open_) std::exchange(before_open_, nullptr)();
        return fake_->open(path);
    }
    tl::expected<std::unique_ptr<platform::HidWatch>, platform::HidError> watch(
        std::function<void(const platform::HidNotification&)> on_change) override {
        return fake_->watch(std::move(on_change));
    }

private:
    std::shared_ptr<platform::FakeHidBackend> fake_;
    std::function<void()> after_enumerate_;
    std::function<void()> before_open_;
};

TEST(DeckFaults, ADeckPluggedInBeforeTheWatchBeginsIsNotLost) {
    DeckHarness h({red_profile(kAkp153)});
    std::optional<PluggedDeck> deck;
    h.start(std::make_shared<HookedBackend>(h.hid, [&] { deck = h.plug(kAkp153, "/dev/hidraw3", "AK1"); }));
    ASSERT_TRUE(h.eventually([&] { return deck && h.deck(*deck).shows() == 1; }));
    EXPECT_TRUE(h.logged("Ajazz AKP153E (rev. 2) connected"));
}

// A quit or a model reload while a deck is being opened comes before its connection
// listens to the redraw signal; it must not be missed.
TEST(DeckFaults, AQuitOrAModelReloadWhileADeckOpensIsNotMissed) {
    // The watch's own listing may give the deck a second task once the first one ended;
    // either way nothing may be drawn with the quit or the old model.
    {
        DeckHarness h({red_profile(kAkp153)});
        const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
        h.start(std::make_shared<HookedBackend>(h.hid, nullptr, [&] {
            h.shared->lock()->shutting_down = true;
            h.shared->redraw_signal().bump();
        }));
        ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) disconnected"); }));
        EXPECT_TRUE(h.quit());
        const auto log = h.deck(deck).log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                  (std::vector<std::string>{"CLE DC", "HAN"}));
        EXPECT_EQ(std::count(log.begin(), log.end(), "STP"), 0);
        EXPECT_TRUE(h.deck(deck).screen_off());
    }
    DeckHarness h({red_profile(kAkp153)});
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    const auto reloaded = devices::builtin_device_models();
    h.start(std::make_shared<HookedBackend>(h.hid, nullptr, [&] {
        h.shared->lock()->device_models = reloaded;
        h.shared->redraw_signal().bump();
    }));
    ASSERT_TRUE(h.eventually([&] { return h.logged("Ajazz AKP153E (rev. 2) disconnected"); }));
    // Its entry is free, so the rescan after the reload drives the deck with the new model.
    devices::rescan_decks_after_reload(*h.shared, reloaded);
    ASSERT_TRUE(h.eventually([&] {
        if (h.deck(deck).shows() == 1) return true;
        h.clock->advance(10ms);
        return false;
    }));
    for (const auto& w : h.hid->written(deck.path)) EXPECT_NE(w.connection, 1u);
}

TEST(DeckFaults, OneDeckKeyGetsOneTaskAndALaterArrivalOnlyRenamesIt) {
    DeckHarness h({red_profile(kAkp153)});
    h.start();
    const auto first = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(first).shows() == 1; }));
    // Another identity of the same model with the same serial: the same deck key.
    auto twin = h.record_of(kAkp153, "/dev/hidraw4", "AK1");
    twin.product_id = 0x3011;
    h.hid->plug(twin, 513, 1025);
    ASSERT_TRUE(h.eventually([&] {
        return h.shared->lock()->connected_decks ==
               std::map<std::string, std::string>{{"ajazz-akp153e-rev2:AK1", "Ajazz AKP153R (rev. 2)"}};
    }));
    h.settle(first);
    EXPECT_EQ(h.hid->open_count("/dev/hidraw4"), 0u);
    const auto lines = h.log_lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" connected"); }),
        1);
}

TEST(DeckFaults, BrightnessOutOfRangeReachesTheDeckAsAtMostOneHundred) {
    DeckHarness h({red_profile(kAkp153)}, [](core::MainBlock& main) { main.brightness = 250; });
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    EXPECT_EQ(h.deck(deck).brightness(), 100);

    h.shared->lock()->brightness = 180;  // as an editor command might store it
    const auto mark = h.mark(deck);
    const auto builds = h.faces->builds();
    core::notify_changed(*h.shared);
    ASSERT_TRUE(h.eventually([&] { return h.faces->builds() > builds; }));  // the page drawn again
    h.settle(deck);
    for (const auto& command : h.commands_since(deck, mark))
        EXPECT_NE(command.rfind("LIG", 0), 0u) << command;
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckFaults, ADeckThatWontOpenIsTriedAgainWithGrowingWaitsUpToThirtySeconds) {
    DeckHarness h({red_profile(kAkp153)});
    h.hid->plug(h.record_of(kAkp153, "/dev/hidraw3", "AK1"), 513, 1025);
    h.hid->fail_open("/dev/hidraw3", platform::HidError::text("Busy"));
    h.start();
    const std::string failed = "Ajazz AKP153E (rev. 2): HidError(Busy)";
    const std::string again = "Ajazz AKP153E (rev. 2) reconnecting";
    auto lines = [&](const std::string& line) {
        const auto all = h.log_lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    };
    ASSERT_TRUE(h.eventually([&] { return lines(failed) == 1; }));
    EXPECT_EQ(h.log_lines().front(), "Ajazz AKP153E (rev. 2) connected");
    int attempt = 0;
    for (const auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        h.advance(wait - 1ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(lines(again), attempt) << "after " << wait.count() << " s";
        h.advance(1ms);
        ++attempt;
        ASSERT_TRUE(h.eventually([&] { return lines(again) == attempt && lines(failed) == attempt + 1; }));
    }
    h.hid->fail_open("/dev/hidraw3", std::nullopt);
    h.advance(30s);
    ASSERT_TRUE(h.eventually([&] { return h.hid->open_count("/dev/hidraw3") == 1; }));
}

TEST(DeckFaults, AModelWithAnEnormousGridDrawsOnlyItsScreenKeys) {
    DeckHarness h({red_profile("huge")}, [](core::MainBlock& main) {
        auto huge = std::make_shared<devices::DeviceDef>(*main.device_models.front());
        huge->id = "huge";
        huge->layout = {1'000'000'000'000ull, 1'000'000'000'000ull};  // the product overflows
        huge->match = {{0x1111, 0x3333, std::nullopt}};
        main.device_models.push_back(huge);
    });
    h.start();
    auto record = h.record_of(kAkp153, "/dev/hidraw6", "H1");
    record.vendor_id = 0x1111;
    record.product_id = 0x3333;
    h.hid->plug(record, 513, 1025);
    FakeDeck deck(1024, 1025);
    ASSERT_TRUE(h.eventually([&] {
        deck.sync(*h.hid, "/dev/hidraw6");
        return deck.shows() == 1;
    }));
    EXPECT_EQ(deck.log().size(), 3u + 17u + 2u);  // start, levels, 17 clears, a picture and its show
}

}  // namespace
}  // namespace corvanel::testing
