// Key pictures whose SVG drawing isn't at hand: a deck never waits for one. The key is drawn
// without it at once and again when it comes, and a drawing that was unavailable (the helper
// away) comes once drawing is back; no other deck is held up meanwhile. And pictures that take
// long to compose: they are composed off the deck's loop, so its presses, its next page and
// every other deck go on meanwhile, and a page left before it is drawn is not composed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "deck_harness.h"
#include "devices/deck_async.h"
#include "devices/deck_connection.h"
#include "devices/device_models.h"
#include "profiles/profile_json.h"
#include "profiles/storage.h"
#include "render/font_cache.h"
#include "render/key_look.h"
#include "render/raster_cache.h"
#include "hanging_files.h"
#include "picture_fixtures.h"
#include "svg_stand_in.h"

namespace corvanel::testing {
namespace {

using namespace std::chrono_literals;
using profiles::Action;

// How far a drawn colour may stray from the one asked for.
constexpr int kTolerance = 24;
constexpr const char* kAkp153 = "ajazz-akp153e-rev2";
constexpr const char* kMirabox153 = "mirabox-153-v1";
constexpr const char* kN3 = "mirabox-n3-v2";
constexpr const char* kN3v3 = "mirabox-n3-v3";

// A key that shows the SVG file `name` (made in the harness's folder) over a dark blue key.
profiles::Key svg_key(const DeckHarness& h, const std::string& name) {
    const auto file = h.dir / name;
    write_file(file, "<svg xmlns='http://www.w3.org/2000/svg' id='" + name + "'/>");
    profiles::Key key;
    key.icon = file.string();
    key.color = "#102030";
    return key;
}

// The stand-in drawing is solid green and covers the key; without it the key is dark blue.
bool shows_drawing(DeckHarness& h, const PluggedDeck& deck, std::size_t position) {
    const auto seen = h.sees(deck, position);
    return seen && near(pixel_at(*seen, seen->width() / 2, seen->height() / 2), 0, 200, 0, kTolerance);
}
// Whether keys 0 to count - 1 show their drawings.
bool shows_drawings(DeckHarness& h, const PluggedDeck& deck, std::size_t count) {
    for (std::size_t p = 0; p < count; ++p)
        if (!shows_drawing(h, deck, p)) return false;
    return true;
}
bool shows_without(DeckHarness& h, const PluggedDeck& deck, std::size_t position) {
    const auto seen = h.sees(deck, position);
    return seen && near(pixel_at(*seen, seen->width() / 2, seen->height() / 2), 0x10, 0x20, 0x30, kTolerance);
}

// Moves the manual clock on in small steps until `done`: a deck waits a few milliseconds for
// a page's drawings before it sends the page without them.
bool advance_until(DeckHarness& h, const std::function<bool()>& done) {
    return h.eventually([&] {
        if (done()) return true;
        h.clock->advance(5ms);
        return false;
    });
}

// How many pictures each wire key of the deck was sent so far.
std::map<std::string, int> pictures_sent(DeckHarness& h, const PluggedDeck& deck) {
    std::map<std::string, int> sent;
    for (const auto& command : h.deck(deck).log())
        if (command.rfind("BAT ", 0) == 0) ++sent[command.substr(4, command.find(' ', 4) - 4)];
    return sent;
}

// How many key pictures the commands from `from` to `to` send.
std::ptrdiff_t pictures_among(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    return std::count_if(from, to, [](const std::string& c) { return c.starts_with("BAT "); });
}

// A first page whose key 0 turns to a second page of five SVG pictures named `prefix`N.svg.
profiles::Profile first_page_then_pictures(DeckHarness& h, const std::string& prefix) {
    profiles::KeyMap two;
    for (std::uint64_t p = 0; p < 5; ++p) two.emplace(p, svg_key(h, prefix + std::to_string(p) + ".svg"));
    auto next = coloured_key("#FF0000", Action::Page{"next"});
    next.glyph = "";  // no drawing on the first page
    return profile_of("Main", kAkp153, {page_of("Home", {{0, next}}), page_of("Two", std::move(two))});
}

struct Drawing {
    explicit Drawing(DeckHarness& h) : installed(std::make_shared<StandInRasterizer>(), h.clock) {}
    StandInRasterizer& drawer() { return *installed.drawer; }
    InstalledQueue installed;
};

// Fonts whose look-up waits until the test opens the gate: a key naming a font of its own
// (each name is looked up once) takes as long to compose as the test likes. No font is found.
class GatedFonts final : public platform::FontCatalog {
public:
    std::map<std::string, std::filesystem::path> installed_fonts() const override {
        std::unique_lock lock(mutex_);
        ++asked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return {};
    }
    std::optional<std::filesystem::path> system_font() const override { return std::nullopt; }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Waits (a few real seconds at most) until `count` look-ups began.
    bool wait_for_asked(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int asked_ = 0;
    bool open_ = false;
};

// Made before the harness, so that the gate opens once its decks are gone.
// Compositions wait for their fonts as long as the gate holds them (as one of a large picture
// takes long): their loads never count as stuck and the decks wait for them without a bound.
struct SlowFonts {
    std::shared_ptr<GatedFonts> gate = std::make_shared<GatedFonts>();
    std::shared_ptr<render::FontCache> cache = std::make_shared<render::FontCache>(gate, nullptr);
    HangingFiles::Installed loads{std::chrono::hours(1)};
    ~SlowFonts() { gate->open(); }
    void use(DeckHarness& h) const {
        h.fonts = cache;
        h.key_load_wait = std::chrono::hours(1);
    }
};

// A plain key that names a font of its own: composing it waits at the gate.
profiles::Key slow_key(const std::string& colour, const std::string& font) {
    auto key = coloured_key(colour);
    key.font = font;
    return key;
}

std::uint8_t code_at(const std::string& model_id, std::uint64_t position) {
    for (const auto& model : devices::builtin_device_models())
        if (model->id == model_id) return devices::sim::input_code_at(*model, position).value();
    ADD_FAILURE() << "no built-in model " << model_id;
    return 0;
}

bool shows_colour(DeckHarness& h, const PluggedDeck& deck, std::size_t position, int r, int g, int b) {
    const auto seen = h.sees(deck, position);
    return seen && near(corner_colour(*seen), r, g, b, kTolerance);
}

TEST(DeckDrawing, APressIsAnsweredWhileTwoOtherDecksWaitOnSlowDrawings) {
    DeckHarness h({});
    Drawing drawing(h);  // every drawing takes until the test lets it go
    {
        auto main = h.shared->lock();
        main->profile_list = {
            profile_of("A", kMirabox153, {page_of("Home", {{0, svg_key(h, "a.svg")}})}),
            profile_of("B", kN3, {page_of("Home", {{0, svg_key(h, "b.svg")}})}),
            profile_of("C", kAkp153, {page_of("Home", {{0, coloured_key("#FF0000", Action::Hotkey{{{"A"}}})}})}),
        };
    }
    h.start();
    const auto a = h.plug(kMirabox153, "/dev/hidraw3", "A1");
    const auto b = h.plug(kN3, "/dev/hidraw4", "B1");
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));  // one of them is being drawn, slowly
    // Both decks show their first page, without the pictures for now.
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(a).shows() >= 1 && h.deck(b).shows() >= 1; }));
    EXPECT_TRUE(shows_without(h, a, 0));
    EXPECT_TRUE(shows_without(h, b, 0));

    const auto c = h.plug(kAkp153, "/dev/hidraw5", "C1");
    // Its key's glyph waits behind the others too: the page goes without it after a short wait.
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(c).shows() == 1; }));
    h.input(c, 13, 1);
    // Pressed picture and action at once, though both drawings still wait.
    ASSERT_TRUE(h.eventually([&] { return h.deck(c).shows() == 2 && h.actions->ran().size() == 1; }));
    EXPECT_EQ(drawing.drawer().calls(), 1);

    drawing.drawer().open(true);
    EXPECT_TRUE(h.eventually([&] { return shows_drawing(h, a, 0) && shows_drawing(h, b, 0); }));
}

TEST(DeckDrawing, APageOfSlowPicturesWaitsForThemNoLongerThanTheShortWaitAndShowsThemWhenTheyCome) {
    DeckHarness h({});
    Drawing drawing(h);
    h.shared->lock()->profile_list = {first_page_then_pictures(h, "slow-")};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));

    // The pressed key at once; the new page waits for its drawings, 40 ms from the press at
    // most, then goes out with each key without its picture for now.
    h.input(deck, 13, 1);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 2; }));
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));
    h.advance(35ms, &deck, 5ms);
    EXPECT_EQ(h.deck(deck).shows(), 2U);
    h.advance(5ms, &deck, 5ms);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 3; }));
    for (std::size_t p = 0; p < 5; ++p) EXPECT_TRUE(shows_without(h, deck, p)) << p;

    drawing.drawer().open(true);
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    EXPECT_EQ(drawing.drawer().calls(), 5);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckDrawing, AFirstPageDrawnWhileDrawingWasUnavailableGetsItsPicturesOnceItIsBack) {
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    drawing.drawer().give(StandInRasterizer::Gives::unavailable);  // the helper is away
    h.shared->lock()->profile_list = {
        profile_of("Main", kAkp153, {page_of("Home", {{0, svg_key(h, "icon.svg")}, {1, svg_key(h, "two.svg")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() == 1; }));
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));
    h.advance(2s, &deck, 250ms);  // tried again meanwhile, still away
    EXPECT_GE(drawing.drawer().calls(), 3);
    EXPECT_TRUE(shows_without(h, deck, 0));
    EXPECT_TRUE(shows_without(h, deck, 1));

    // Back: no press, no page change, the pictures come on their own.
    drawing.drawer().give(StandInRasterizer::Gives::picture);
    h.advance(8s, &deck, 500ms);
    EXPECT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 0) && shows_drawing(h, deck, 1); }));
}

// A page of five keys whose SVG pictures `drawing` makes.
std::vector<profiles::Profile> five_pictures(DeckHarness& h) {
    profiles::KeyMap keys;
    for (std::uint64_t p = 0; p < 5; ++p) keys.emplace(p, svg_key(h, "icon-" + std::to_string(p) + ".svg"));
    return {profile_of("Main", kAkp153, {page_of("Home", std::move(keys))})};
}

// Two pages of the same five SVG pictures, the second drawn smaller: its drawings are new
// boxes of documents drawn before.
std::vector<profiles::Profile> pictures_twice(DeckHarness& h) {
    profiles::KeyMap first, smaller;
    for (std::uint64_t p = 0; p < 5; ++p) {
        auto key = svg_key(h, "icon-" + std::to_string(p) + ".svg");
        first.emplace(p, key);
        key.picture_scale = 60;
        smaller.emplace(p, key);
    }
    first.emplace(6, coloured_key("#FF0000", Action::Page{"next"}));
    return {profile_of("Main", kAkp153, {page_of("Home", std::move(first)), page_of("Smaller", std::move(smaller))})};
}

TEST(DeckDrawing, ANewPageWaitsBrieflyForDrawingsOfDocumentsDrawnBeforeAndNeverLonger) {
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);  // drawn as soon as asked for; the deck's clock stands still
    h.shared->lock()->profile_list = pictures_twice(h);
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    // Documents never drawn, drawn as soon as asked for: the page goes out once, with them.
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    auto sent = pictures_sent(h, deck);

    // The same documents in new boxes come within the wait: the page goes out once, complete.
    h.input(deck, 14, 1);  // position 6, held: input would end the wait
    ASSERT_TRUE(h.eventually([&] { return pictures_sent(h, deck)["13"] == sent["13"] + 1; }));  // position 0
    h.settle(deck);
    // Each key once: the five pictures, and the pressed key's look before the page clears it.
    auto now_sent = pictures_sent(h, deck);
    for (const auto& [key, count] : sent) EXPECT_EQ(now_sent[key], count + 1) << key;
    for (std::size_t p = 0; p < 5; ++p) EXPECT_TRUE(shows_drawing(h, deck, p)) << p;

    // The page drawn again with a drawing that doesn't come: the wait ends on the clock, 40 ms
    // after the page was asked for, without it.
    h.input(deck, 14, 0);
    h.settle(deck);
    drawing.drawer().open(false);
    h.shared->lock()->profile_list.front().pages[1].keys.at(0).picture_scale = 80;
    const auto shows = h.deck(deck).shows();
    core::notify_changed(*h.shared);
    ASSERT_TRUE(drawing.drawer().wait_for_calls(drawing.drawer().calls() + 1));
    h.advance(35ms, &deck, 5ms);
    EXPECT_EQ(h.deck(deck).shows(), shows);
    h.advance(5ms, &deck, 5ms);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == shows + 1; }));
    EXPECT_TRUE(shows_without(h, deck, 0));
    drawing.drawer().open(true);
    EXPECT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 0); }));
}

TEST(DeckDrawing, DrawingsThatComeOneByOneSendEachKeyOnceMoreAtMost) {
    DeckHarness h({});
    Drawing drawing(h);
    h.shared->lock()->profile_list = five_pictures(h);
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() == 1; }));  // without them for now
    const int drawn = h.faces->builds();
    // The keys are composed side by side, so their drawings are asked for in no set order:
    // each let through shows one more key with its drawing.
    const auto with_drawings = [&] {
        std::size_t count = 0;
        for (std::size_t p = 0; p < 5; ++p) count += shows_drawing(h, deck, p) ? 1 : 0;
        return count;
    };
    for (std::size_t n = 1; n <= 5; ++n) {
        drawing.drawer().let_through(1);
        ASSERT_TRUE(h.eventually([&] { return with_drawings() == n; })) << n;
    }
    h.settle(deck);
    EXPECT_EQ(h.faces->builds() - drawn, 5);  // each key drawn again once, when its own drawing came
    const auto sent = pictures_sent(h, deck);
    EXPECT_EQ(sent.size(), 5U);
    for (const auto& [key, count] : sent) EXPECT_EQ(count, 2) << key;  // for now, then with its drawing
    EXPECT_EQ(drawing.drawer().calls(), 5);

    // Drawn again with every drawing at hand, the page sends nothing: each key shows it already.
    const auto shows = h.deck(deck).shows();
    h.shared->redraw_signal().bump();
    h.settle(deck);
    EXPECT_EQ(pictures_sent(h, deck), sent);
    EXPECT_LE(h.deck(deck).shows(), shows + 1);
}

TEST(DeckDrawing, APressWhileANewPageWaitsForItsDrawingsIsAnsweredAtOnce) {
    DeckHarness h({});
    Drawing drawing(h);  // every drawing takes until the test lets it go
    auto profile = first_page_then_pictures(h, "held-");
    profile.pages[1].keys.emplace(6, coloured_key("#00FF00", Action::Hotkey{{{"A"}}}));
    h.shared->lock()->profile_list = {std::move(profile)};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    h.input(deck, 13, 1);
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));  // the new page waits; the clock stands still
    h.input(deck, 13, 0);
    h.input(deck, 14, 1);  // position 6 of the new page
    // The page goes out without its drawings and the press is answered, without the wait ending.
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));
    ASSERT_TRUE(h.eventually([&] {
        for (std::size_t p = 0; p < 5; ++p)
            if (!shows_without(h, deck, p)) return false;
        return true;
    }));
}

TEST(DeckDrawing, TurningAwayFromAPageDropsTheDrawingsItStillWaitedFor) {
    DeckHarness h({});
    Drawing drawing(h);
    auto profile = first_page_then_pictures(h, "costly-");
    profile.pages[1].keys.emplace(6, coloured_key("#00FF00", Action::Page{"back"}));
    h.shared->lock()->profile_list = {std::move(profile)};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    h.input(deck, 13, 1);
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));  // the first of them is being drawn
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() == 3; }));
    h.input(deck, 13, 0);
    h.settle(deck);
    h.input(deck, 14, 1);  // position 6: back to the first page
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() >= 5; }));
    h.settle(deck);
    ASSERT_TRUE(h.eventually([&] { return drawing.installed.queue->waiting() == 1; }));  // the one being drawn
    drawing.drawer().open(true);
    ASSERT_TRUE(h.eventually([&] { return drawing.installed.queue->waiting() == 0; }));
    h.settle(deck);
    EXPECT_EQ(drawing.drawer().calls(), 1);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckDrawing, DecksTurnTheirPagesWhileAnotherDeckComposesASlowPage) {
    SlowFonts fonts;
    DeckHarness h({});
    fonts.use(h);
    profiles::KeyMap slow;
    for (std::uint64_t p = 0; p < 6; ++p) slow.emplace(p, slow_key("#202020", "slow-" + std::to_string(p)));
    const auto two_pages = [](const char* model) {
        return profile_of(model, model,
                          {page_of("Home", {{0, coloured_key("#FF0000", Action::Page{"next"})}}),
                           page_of("Two", {{0, coloured_key("#0000FF")}, {1, coloured_key("#00FF00")}})});
    };
    h.shared->lock()->profile_list = {
        profile_of("A", kAkp153,
                   {page_of("Home", {{0, coloured_key("#FF0000", Action::Page{"next"})}}), page_of("Slow", std::move(slow))}),
        two_pages(kMirabox153),
        two_pages(kN3),
    };
    h.start();
    // Three decks on the runtime's two workers: one of the others shares deck A's.
    const auto a = h.plug(kAkp153, "/dev/hidraw3", "A1");
    const auto b = h.plug(kMirabox153, "/dev/hidraw4", "B1");
    const auto c = h.plug(kN3, "/dev/hidraw5", "C1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(a).shows() >= 1 && h.deck(b).shows() >= 1 && h.deck(c).shows() >= 1; }));

    h.input(a, 13, 1);
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));  // deck A's first key takes until the gate opens
    h.input(b, code_at(kMirabox153, 0), 1);
    h.input(c, code_at(kN3, 0), 1);
    // The other decks' new pages go out whole while deck A's is still being composed, its
    // keys side by side on every thread of the pool but one.
    for (const auto* deck : {&b, &c})
        EXPECT_TRUE(h.eventually([&] { return shows_colour(h, *deck, 1, 0, 255, 0) && shows_colour(h, *deck, 0, 0, 0, 255); }));
    EXPECT_LE(fonts.gate->asked(), static_cast<int>(h.drawing->keys_at_once()));
    EXPECT_FALSE(shows_colour(h, a, 5, 0x20, 0x20, 0x20));

    fonts.gate->open();
    EXPECT_TRUE(h.eventually([&] { return shows_colour(h, a, 5, 0x20, 0x20, 0x20); }));
}

TEST(DeckDrawing, APressIsAnsweredWhileTheDecksOwnPageIsComposed) {
    SlowFonts fonts;
    DeckHarness h({});
    fonts.use(h);
    h.shared->lock()->profile_list = {profile_of(
        "Main", kAkp153,
        {page_of("Home", {{0, coloured_key("#FF0000", Action::Page{"next"})}}),
         page_of("Slow", {{1, slow_key("#202020", "slow")}, {6, coloured_key("#00FF00", Action::Hotkey{{{"A"}}})}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.input(deck, 13, 1);
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));  // the new page's key 1 takes until the gate opens
    h.input(deck, 13, 0);
    h.input(deck, 14, 1);  // position 6 of the new page
    // Its action runs and it shows pressed, while its page is still being composed.
    ASSERT_TRUE(h.eventually([&] {
        return h.actions->ran().size() == 1 && shows_colour(h, deck, 6, 0, 255 * 55 / 100, 0);
    }));
    EXPECT_EQ(fonts.gate->asked(), 1);

    fonts.gate->open();
    h.input(deck, 14, 0);
    EXPECT_TRUE(h.eventually([&] { return shows_colour(h, deck, 6, 0, 255, 0) && shows_colour(h, deck, 1, 0x20, 0x20, 0x20); }));
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// A pressed key's look and a page handed to one deck's lane start at once on two of the
// pool's threads: the page's first key does not wait until the look is composed.
TEST(DeckDrawing, APressedLookAndAPageOnOneLaneAreComposedAtOnce) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        bool page_started = false;
        bool look_saw_page = false;
        int done = 0;
    };
    auto seen = std::make_shared<Seen>();  // the jobs may outlive a failed test
    devices::detail::DrawingPool pool(2);
    devices::detail::DrawingLane lane(pool);
    const auto look = [seen] {
        std::unique_lock lock(seen->mutex);
        seen->look_saw_page = seen->changed.wait_for(lock, 10s, [&] { return seen->page_started; });
        ++seen->done;
        seen->changed.notify_all();
    };
    const auto page = [seen] {
        std::lock_guard lock(seen->mutex);
        seen->page_started = true;
        ++seen->done;
        seen->changed.notify_all();
    };
    ASSERT_TRUE(lane.post(look, {}, true));
    ASSERT_TRUE(lane.post(page, {}));
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 30s, [&] { return seen->done == 2; }));
    EXPECT_TRUE(seen->look_saw_page);
}

// A press is shown at once: its look goes to the deck alone, while the page it turns to waits
// for its drawings.
TEST(DeckDrawing, APressShowsItsLookAtOnceWhileThePageItTurnsToWaitsForItsDrawings) {
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    h.shared->lock()->profile_list = pictures_twice(h);
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    drawing.drawer().open(false);  // the new page's drawings are held back; the clock stands still
    const auto shows = h.deck(deck).shows();
    const auto mark = h.mark(deck);

    const int calls = drawing.drawer().calls();
    h.input(deck, 14, 1);  // position 6 turns to the second page
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 6, 255 * 55 / 100, 0, 0); }));
    ASSERT_TRUE(drawing.drawer().wait_for_calls(calls + 1));
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).shows(), shows + 1);
    const auto sent = h.commands_since(deck, mark);
    ASSERT_EQ(sent.size(), 2U) << ::testing::PrintToString(sent);
    EXPECT_TRUE(sent[0].starts_with("BAT ")) << sent[0];
    EXPECT_EQ(sent[1], "STP");

    // The wait over, the page goes out without them.
    h.advance(40ms, &deck, 5ms);
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == shows + 2; }));
    EXPECT_TRUE(shows_without(h, deck, 0));
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// A press acts once its look is shown: the look goes first, whatever the press then does. A
// look slow to compose holds the press back for the short wait at most.
TEST(DeckDrawing, APressActsOnceItsLookIsShownOrTheShortWaitIsOver) {
    SlowFonts fonts;
    DeckHarness h({});
    fonts.use(h);
    h.shared->lock()->profile_list = {profile_of(
        "Main", kAkp153, {page_of("Home", {{6, coloured_key("#00FF00", Action::Hotkey{{{"A"}}})}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.settle(deck);
    // The key's font is changed without a redraw: its pressed look is the first to look it up.
    h.shared->lock()->profile_list.front().pages[0].keys.at(6).font = "slow";

    h.input(deck, 14, 1);
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));
    h.settle(deck);
    EXPECT_TRUE(h.actions->ran().empty());
    h.advance(35ms, &deck, 5ms);
    EXPECT_TRUE(h.actions->ran().empty());
    h.advance(5ms, &deck, 5ms);
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 1; }));

    fonts.gate->open();
    EXPECT_TRUE(h.eventually([&] { return shows_colour(h, deck, 6, 0, 255 * 55 / 100, 0); }));
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// A new page whose drawings come within the short wait goes out once, each key with its
// picture; so does the first page after the deck connects.
TEST(DeckDrawing, APageWhoseDrawingsComeWithinTheWaitIsSentOnce) {
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);  // drawn as soon as asked for; the deck's clock stands still
    auto profile = first_page_then_pictures(h, "new-");
    auto first = svg_key(h, "first.svg");
    first.picture_scale = 60;  // not the picture the second page shows there
    profile.pages[0].keys.emplace(1, std::move(first));
    h.shared->lock()->profile_list = {std::move(profile)};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 1); }));
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).shows(), 1U);
    EXPECT_EQ(pictures_sent(h, deck).size(), 2U);  // keys 0 and 1, once each

    const auto mark = h.mark(deck);
    h.input(deck, 13, 1);  // position 0 turns to five documents never drawn
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    const auto sent = h.commands_since(deck, mark);
    // The pressed key's look, then the page: each of its five keys once.
    EXPECT_EQ(pictures_among(sent.begin(), sent.end()), 6)
        << ::testing::PrintToString(sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "STP"), 2);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// How many pictures each wire key of the deck was sent since `before` (pictures_sent then).
std::map<std::string, int> pictures_sent_since(DeckHarness& h, const PluggedDeck& deck,
                                               std::map<std::string, int> before) {
    std::map<std::string, int> since;
    for (const auto& [key, count] : pictures_sent(h, deck))
        if (count > before[key]) since[key] = count - before[key];
    return since;
}

std::string wire_key(DeckHarness& h, std::uint64_t position) {
    return std::to_string(h.model(kAkp153)->key_order[position] + 1);
}

// Documents never drawn, asked of a helper that runs: they can come within the short wait, so
// the new page waits for them and goes out once, each key with its drawing, however they trickle
// in.
TEST(DeckDrawing, ANewPageOfDocumentsNeverDrawnWaitsForThemFromARunningHelperAndGoesOutOnce) {
    DeckHarness h({});
    Drawing drawing(h);  // each drawing waits for the test; the deck's clock stands still
    h.shared->lock()->profile_list = {first_page_then_pictures(h, "warm-")};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() == 1; }));
    h.settle(deck);
    const auto shows = h.deck(deck).shows();
    const auto before = pictures_sent(h, deck);

    h.input(deck, 13, 1);
    // Every key of the page has asked for its drawing and the page is back from the lane.
    ASSERT_TRUE(h.eventually([&] { return drawing.installed.queue->waiting() == 5; }));
    h.settle(deck);
    for (std::size_t d = 1; d <= 5; ++d) {
        ASSERT_TRUE(drawing.drawer().wait_for_calls(static_cast<int>(d)));
        drawing.drawer().let_through(1);
        ASSERT_TRUE(drawing.drawer().wait_for_drawn(d));
    }
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).shows(), shows + 2);  // the pressed look, then the page
    const auto sent = pictures_sent_since(h, deck, before);
    EXPECT_EQ(sent.at(wire_key(h, 0)), 2);  // its pressed look too
    for (std::uint64_t p = 1; p < 5; ++p) EXPECT_EQ(sent.at(wire_key(h, p)), 1) << p;
}

// While the SVG helper starts (at start-up, or ended after a quiet while), its drawings come once
// it has started. The first page after connecting waits for them as long as it waits for what its
// keys lack, and goes out once, each key with its drawing. A page turned to waits for a start no
// longer than for any drawing: its titles and colours go out at its short wait, each key without
// its drawing for now, and each key once more as its drawing comes, once the helper is up, or once
// it is back after a start that failed slowly. A press starts the helper before the page it turns
// to asks for its drawings.
TEST(DeckDrawing, AStartingHelperHoldsAPageTurnedToNoLongerThanItsShortWait) {
    DeckHarness h({});
    Drawing drawing(h);  // each drawing waits for the test
    const auto starting = [&] { drawing.drawer().set_state(render::SvgDrawerState::starting); };
    const auto started = [&] { drawing.drawer().set_state(render::SvgDrawerState::ready); };
    starting();
    auto profile = first_page_then_pictures(h, "cold-");
    auto first = svg_key(h, "first.svg");
    first.picture_scale = 60;  // not the picture the second page shows there
    profile.pages[0].keys.emplace(1, std::move(first));
    auto next = coloured_key("#FF0000", Action::Page{"next"});
    next.glyph = "";
    profile.pages[1].keys.emplace(6, next);
    profile.pages[1].keys.emplace(7, coloured_key("#0000FF"));  // needs no drawing
    profiles::KeyMap three;
    for (std::uint64_t p = 0; p < 5; ++p) three.emplace(p, svg_key(h, "late-" + std::to_string(p) + ".svg"));
    three.emplace(7, coloured_key("#00FFFF"));
    profile.pages.push_back(page_of("Three", std::move(three)));
    h.shared->lock()->profile_list = {std::move(profile)};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));
    h.advance(50ms, &deck, 5ms);  // past a page's short wait
    EXPECT_EQ(h.deck(deck).shows(), 0U);
    started();
    drawing.drawer().let_through(1);
    ASSERT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 1); }));
    h.settle(deck);
    EXPECT_EQ(h.deck(deck).shows(), 1U);
    EXPECT_EQ(pictures_sent(h, deck)[wire_key(h, 1)], 1);

    // Pressed after a quiet while: the helper has ended meanwhile. The page goes out at its
    // short wait, however long the start takes.
    starting();
    const int warm_ups = drawing.drawer().warm_ups();
    auto before = pictures_sent(h, deck);
    h.input(deck, 13, 1);  // position 0 turns to five documents never drawn
    ASSERT_TRUE(h.eventually([&] { return drawing.installed.queue->waiting() == 5; }));
    EXPECT_EQ(drawing.drawer().warm_ups(), warm_ups + 1);
    h.advance(35ms, &deck, 5ms);
    EXPECT_EQ(h.deck(deck).shows(), 2U);  // the pressed look alone
    h.advance(5ms, &deck, 5ms);
    // Keys 0 to 4 without their drawings, key 7 in its colour, which needs none.
    const auto page_out = [&](int green) {
        for (std::size_t p = 0; p < 5; ++p)
            if (!shows_without(h, deck, p)) return false;
        return shows_colour(h, deck, 7, 0, green, 255);
    };
    ASSERT_TRUE(h.eventually([&] { return page_out(0); }));
    started();
    drawing.drawer().open(true);
    ASSERT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    auto sent = pictures_sent_since(h, deck, before);
    EXPECT_EQ(sent[wire_key(h, 0)], 3);  // its pressed look, the page, its drawing
    for (std::uint64_t p = 1; p < 5; ++p) EXPECT_EQ(sent[wire_key(h, p)], 2) << p;
    EXPECT_EQ(sent[wire_key(h, 7)], 1);
    h.input(deck, 13, 0);
    h.settle(deck);
    EXPECT_EQ(drawing.drawer().warm_ups(), warm_ups + 1);  // letting go starts nothing

    // A start that fails slowly: the page goes out at its short wait all the same; its keys
    // show without their drawings while the helper is held back, and with them once it is back.
    drawing.drawer().open(false);
    starting();
    h.settle(deck);
    before = pictures_sent(h, deck);
    h.input(deck, code_at(kAkp153, 6), 1);
    ASSERT_TRUE(h.eventually([&] { return drawing.installed.queue->waiting() == 5; }));
    h.advance(40ms, &deck, 5ms);
    ASSERT_TRUE(h.eventually([&] { return page_out(255); }));
    drawing.drawer().set_state(render::SvgDrawerState::held_back);
    drawing.drawer().give(StandInRasterizer::Gives::unavailable);
    h.advance(900ms, &deck, 100ms);  // the start fails
    EXPECT_TRUE(page_out(255));
    started();
    drawing.drawer().give(StandInRasterizer::Gives::picture);
    drawing.drawer().open(true);
    h.advance(4s, &deck, 500ms);  // past the drawings' tries again
    EXPECT_TRUE(h.eventually([&] { return shows_drawings(h, deck, 5); }));
    h.settle(deck);
    sent = pictures_sent_since(h, deck, before);
    for (std::uint64_t p = 0; p < 5; ++p) EXPECT_EQ(sent[wire_key(h, p)], 2) << p;
    EXPECT_EQ(sent[wire_key(h, 7)], 1);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// A document that ran to the drawing deadline can't come within a page's short wait: a new page
// that shows it goes out at once without it, and its key once more when it comes.
TEST(DeckDrawing, APageOfADocumentThatRanToTheDeadlineGoesOutAtOnceThenItsKeyWithIt) {
    DeckHarness h({});
    Drawing drawing(h);
    auto next = coloured_key("#FF0000", Action::Page{"next"});
    next.glyph = "";
    auto costly = svg_key(h, "costly.svg");
    auto smaller = costly;
    smaller.picture_scale = 60;  // the same document in a box not drawn yet
    h.shared->lock()->profile_list = {
        profile_of("Main", kAkp153,
                   {page_of("Home", {{0, next}, {1, costly}}), page_of("Two", {{1, smaller}, {2, coloured_key("#0000FF")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(drawing.drawer().wait_for_calls(1));
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() == 1; }));
    h.advance(10s, &deck);  // the drawing runs to the deadline
    drawing.drawer().let_through(1);
    ASSERT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 1); }));
    h.settle(deck);
    const auto before = pictures_sent(h, deck);

    h.input(deck, 13, 1);  // the deck's clock stands still from here
    ASSERT_TRUE(h.eventually([&] { return shows_without(h, deck, 1) && shows_colour(h, deck, 2, 0, 0, 255); }));
    ASSERT_TRUE(drawing.drawer().wait_for_calls(2));
    drawing.drawer().let_through(1);
    ASSERT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 1); }));
    h.settle(deck);
    const auto sent = pictures_sent_since(h, deck, before);
    EXPECT_EQ(sent.at(wire_key(h, 1)), 2);
    EXPECT_EQ(sent.at(wire_key(h, 2)), 1);
}

// The first page after a deck connects goes out whole, in one write, before anything a timer
// writes to the deck, however long its pictures take: the keep-alive of a model that has one
// comes after it, and a drawing that came while the page was composed is in it.
TEST(DeckDrawing, TheFirstPageGoesOutWholeBeforeTheKeepAliveHoweverSlow) {
    SlowFonts fonts;
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    fonts.use(h);
    h.shared->lock()->profile_list = {
        profile_of("N", kN3, {page_of("Home", {{0, slow_key("#202020", "slow")}, {1, coloured_key("#00FF00")}})}),
        profile_of("A", kAkp153,
                   {page_of("Home", {{0, svg_key(h, "first.svg")}, {1, slow_key("#202020", "slow")},
                                     {2, coloured_key("#0000FF")}})}),
    };
    h.start();
    const auto n3 = h.plug(kN3, "/dev/hidraw4", "N1");
    const auto akp = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));
    h.settle(n3);
    h.settle(akp);
    const auto before = h.commands_since(n3, 0);
    EXPECT_EQ(std::count(before.begin(), before.end(), "CONNECT"), 0) << ::testing::PrintToString(before);
    ASSERT_TRUE(drawing.drawer().wait_for_drawn(1));
    h.advance(50ms, &akp, 5ms);  // longer than a page waits for its drawings

    fonts.gate->open();
    ASSERT_TRUE(h.eventually([&] {
        const auto sent = h.commands_since(n3, 0);
        return std::count(sent.begin(), sent.end(), "CONNECT") > 0;
    }));
    ASSERT_TRUE(h.eventually([&] { return h.deck(akp).shows() >= 1; }));
    h.settle(akp);
    const auto n3_sent = h.commands_since(n3, 0);
    const auto stp = std::find(n3_sent.begin(), n3_sent.end(), "STP");
    const auto connect = std::find(n3_sent.begin(), n3_sent.end(), "CONNECT");
    EXPECT_LT(stp, connect) << ::testing::PrintToString(n3_sent);
    EXPECT_EQ(pictures_among(n3_sent.begin(), stp), 2);
    const auto akp_sent = h.commands_since(akp, 0);
    EXPECT_EQ(std::count(akp_sent.begin(), akp_sent.end(), "STP"), 1) << ::testing::PrintToString(akp_sent);
    EXPECT_EQ(pictures_among(akp_sent.begin(), akp_sent.end()), 3);
    EXPECT_TRUE(shows_drawing(h, akp, 0));
}

// A first page slow to compose, one of whose keys is gone from the profile by the time its
// drawing came (another profile shown meanwhile, a key deleted in the editor): the key is
// cleared with the page, and the page still goes out; the deck then follows the change.
TEST(DeckDrawing, AFirstPageWhoseKeyWentAwayWhileItWasComposedStillGoesOut) {
    SlowFonts fonts;
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    fonts.use(h);
    h.shared->lock()->profile_list = {profile_of(
        "A", kAkp153,
        {page_of("Home", {{0, svg_key(h, "first.svg")}, {1, slow_key("#202020", "slow")},
                          {2, coloured_key("#0000FF")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));
    ASSERT_TRUE(drawing.drawer().wait_for_drawn(1));
    h.settle(deck);
    h.advance(50ms, &deck, 5ms);  // longer than a page waits for its drawings
    // The key whose drawing came is gone before the page is back.
    {
        auto main = h.shared->lock();
        main->profile_list.front().pages[0].keys.erase(0);
    }
    h.shared->redraw_signal().bump();

    fonts.gate->open();
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    EXPECT_TRUE(h.eventually([&] { return shows_colour(h, deck, 2, 0, 0, 255) && !h.sees(deck, 0); }));
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

TEST(DeckDrawing, APageLeftBeforeItIsDrawnIsNeverComposed) {
    SlowFonts fonts;
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    fonts.use(h);
    auto next = coloured_key("#FF0000", Action::Page{"next"});
    next.glyph = "";  // no drawing but the one the page left asks for
    profiles::KeyMap left{{0, next}};
    for (std::uint64_t p = 1; p < 5; ++p) left.emplace(p, slow_key("#202020", "left-" + std::to_string(p)));
    left.emplace(5, svg_key(h, "left.svg"));
    h.shared->lock()->profile_list = {profile_of("Main", kAkp153,
                                                 {page_of("Home", {{0, next}}), page_of("Left", std::move(left)),
                                                  page_of("Shown", {{0, coloured_key("#0000FF")}, {1, coloured_key("#0000FF")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
    h.input(deck, 13, 1);
    ASSERT_TRUE(fonts.gate->wait_for_asked(1));  // the page's key 1 takes until the gate opens
    h.input(deck, 13, 0);
    h.input(deck, 13, 1);  // its key 0 turns to the next page before the page is drawn
    h.input(deck, 13, 0);
    // The key let go shows the next page's look once the short wait for that page is over;
    // the keys being composed meanwhile still hold the deck's lane.
    ASSERT_TRUE(advance_until(h, [&] { return shows_colour(h, deck, 0, 0, 0, 255); }));
    EXPECT_FALSE(shows_colour(h, deck, 1, 0, 0, 255));

    fonts.gate->open();
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 1, 0, 0, 255); }));  // the page shown, whole
    h.settle(deck);
    // Of the page left, only the keys being composed were (as many as the lane composes at
    // once): no other key's font was looked up, and its SVG picture was neither asked for nor
    // drawn.
    EXPECT_GE(fonts.gate->asked(), 1);
    EXPECT_LE(fonts.gate->asked(), static_cast<int>(h.drawing->keys_at_once()));
    EXPECT_EQ(drawing.drawer().calls(), 0);
    EXPECT_EQ(drawing.installed.queue->waiting(), 0U);
    EXPECT_TRUE(shows_colour(h, deck, 0, 0, 0, 255));
}

// Three 18-key decks of three models (the AKP153E and two of its like under names and USB
// identities of their own), each showing a profile of its own: pages of 17 SVG pictures in
// the middle of their keys, each page in a colour of its own around them, and a "next page"
// key at position 6.
struct ThreeDecks {
    static constexpr std::size_t kPages = 3;
    static constexpr std::uint64_t kNext = 6;
    static constexpr std::uint8_t kNextCode = 14;  // position 6 of these decks
    static constexpr std::array<const char*, kPages> kColours{"#102030", "#603010", "#106030"};
    static constexpr std::array<std::uint8_t, kPages * 3> kRgb{0x10, 0x20, 0x30, 0x60, 0x30, 0x10, 0x10, 0x60, 0x30};

    static void add_models(core::MainBlock& main) {
        const devices::SharedDeviceDef akp = *std::find_if(
            main.device_models.begin(), main.device_models.end(), [](const auto& m) { return m->id == kAkp153; });
        for (std::uint16_t n = 1; n <= 2; ++n) {
            auto like = std::make_shared<devices::DeviceDef>(*akp);
            like->id = "eighteen-" + std::to_string(n);
            like->match = {{0x1234, n, std::nullopt}};
            main.device_models.push_back(std::move(like));
        }
    }

    explicit ThreeDecks(DeckHarness& h) : h(h) {
        std::vector<profiles::Profile> profiles;
        for (std::size_t d = 0; d < 3; ++d) {
            std::vector<profiles::Page> pages;
            for (std::size_t p = 0; p < kPages; ++p) {
                profiles::KeyMap keys;
                for (std::uint64_t k = 0; k < 18; ++k) {
                    if (k == kNext) {
                        auto next = coloured_key("#FF0000", Action::Page{"next"});
                        next.glyph = "";
                        keys.emplace(k, std::move(next));
                        continue;
                    }
                    auto key = svg_key(h, fmt::format("d{}-p{}-k{}.svg", d, p, k));
                    key.color = kColours[p];
                    key.picture_scale = 50;
                    keys.emplace(k, std::move(key));
                }
                pages.push_back(page_of(fmt::format("Page {}", p), std::move(keys)));
            }
            profiles.push_back(profile_of(fmt::format("Deck {}", d), models[d], std::move(pages)));
        }
        h.shared->lock()->profile_list = std::move(profiles);
    }

    void plug() {
        for (std::size_t d = 0; d < 3; ++d)
            decks.push_back(h.plug(models[d], fmt::format("/dev/hidraw{}", 3 + d), fmt::format("S{}", d)));
    }

    // Whether the deck shows page `p`, which goes out whole: its first key is in its colour.
    bool page_out(std::size_t d, std::size_t p) {
        const auto seen = h.sees(decks[d], 0);
        return seen && near(corner_colour(*seen), kRgb[3 * p], kRgb[3 * p + 1], kRgb[3 * p + 2], kTolerance);
    }
    bool pictures_shown(std::size_t d) {
        for (std::uint64_t k = 0; k < 18; ++k)
            if (k != kNext && !shows_drawing(h, decks[d], k)) return false;
        return true;
    }

    // Turns every deck to its next page, `p`; gives the pictures each deck's keys were sent
    // meanwhile, by wire key, the next page key left out.
    std::vector<std::map<std::string, int>> turn_to(std::size_t p) {
        std::vector<std::size_t> marks;
        for (const auto& deck : decks) marks.push_back(h.mark(deck));
        for (const auto& deck : decks) h.input(deck, kNextCode, 1);
        for (const auto& deck : decks) h.input(deck, kNextCode, 0);
        EXPECT_TRUE(advance_until(h, [&] { return page_out(0, p) && page_out(1, p) && page_out(2, p); })) << p;
        std::vector<std::map<std::string, int>> sent;
        const auto next = std::to_string(h.model(models[0])->key_order[kNext] + 1);
        for (std::size_t d = 0; d < 3; ++d) {
            h.settle(decks[d]);
            std::map<std::string, int> keys;
            for (const auto& command : h.commands_since(decks[d], marks[d])) {
                if (command.rfind("BAT ", 0) != 0) continue;
                auto key = command.substr(4, command.find(' ', 4) - 4);
                if (key != next) ++keys[key];
            }
            sent.push_back(std::move(keys));
        }
        return sent;
    }

    DeckHarness& h;
    std::array<std::string, 3> models{kAkp153, "eighteen-1", "eighteen-2"};
    std::vector<PluggedDeck> decks;
};

TEST(DeckDrawing, ThreeEighteenKeyDecksTurningToPagesShownBeforeSendEachPictureOnce) {
    DeckHarness h({}, ThreeDecks::add_models);
    Drawing drawing(h);
    drawing.drawer().open(true);  // drawn as soon as asked for; the decks' clock stands still
    ThreeDecks three(h);
    h.start();
    three.plug();
    ASSERT_TRUE(h.eventually([&] { return three.pictures_shown(0) && three.pictures_shown(1) && three.pictures_shown(2); }));
    for (std::size_t p = 1; p < ThreeDecks::kPages; ++p) {
        (void)three.turn_to(p);
        ASSERT_TRUE(h.eventually([&] { return three.pictures_shown(0) && three.pictures_shown(1) && three.pictures_shown(2); }));
    }

    // Every page was shown: turning to each again wants no drawing, and each key is sent
    // once, with its picture.
    drawing.drawer().open(false);
    const int drawn = drawing.drawer().calls();
    for (std::size_t round = 0; round < ThreeDecks::kPages; ++round) {
        const auto sent = three.turn_to(round);
        h.advance(200ms);
        for (std::size_t d = 0; d < 3; ++d) {
            EXPECT_TRUE(three.pictures_shown(d)) << d << " on page " << round;
            EXPECT_EQ(sent[d].size(), 17U) << d;
            for (const auto& [key, count] : sent[d]) EXPECT_EQ(count, 1) << d << " key " << key;
        }
    }
    EXPECT_EQ(drawing.drawer().calls(), drawn);
}

TEST(DeckDrawing, AfterAThemeChangeEachKeyIsSentOnceWithItsIconAndSoIsAPagesFirstShowing) {
    DeckHarness h({});
    Drawing drawing(h);
    drawing.drawer().open(true);
    // Lone glyphs (a key blank without its icon) and a titled one: on page 0 at 0 to 4, on
    // page 1 at 12 to 16; a "next page" key at 6.
    const std::array<const char*, 5> glyphs{"sparkles", "clapperboard", "radio", "flame", "history"};
    profiles::KeyMap first, second;
    for (std::uint64_t k = 0; k < glyphs.size(); ++k) {
        profiles::Key key;
        key.glyph = glyphs[k];
        if (k == 4) key.title = "Hi";
        first.emplace(k, key);
        second.emplace(12 + k, key);
    }
    auto next = coloured_key("#FF0000", Action::Page{"next"});
    next.glyph = "";
    first.emplace(6, next);
    second.emplace(6, next);
    h.shared->lock()->profile_list = {
        profile_of("Main", kAkp153, {page_of("Home", std::move(first)), page_of("Two", std::move(second))})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    // The stand-in's drawing fills the icon's box, in the middle of the key.
    const auto middle = [&](std::size_t p) {
        const auto seen = h.sees(deck, p);
        return seen ? std::optional(pixel_at(*seen, seen->width() / 2, seen->height() / 2)) : std::nullopt;
    };
    const auto icon_shown = [&](std::size_t p, int r, int g, int b) {
        const auto seen = middle(p);
        return seen && near(*seen, r, g, b, kTolerance);
    };
    ASSERT_TRUE(h.eventually([&] {
        for (std::size_t p = 0; p < glyphs.size(); ++p)
            if (const auto seen = middle(p); !seen || near(*seen, 0x14, 0x17, 0x1C, kTolerance)) return false;
        return true;
    }));
    h.settle(deck);

    // Nothing is drawn any more. Light's icons are Dark's drawings in Light's colour.
    drawing.drawer().open(false);
    const int drawn = drawing.drawer().calls();
    const auto sent_since = [&](std::size_t mark) {
        std::map<std::string, int> sent;
        for (const auto& command : h.commands_since(deck, mark))
            if (command.rfind("BAT ", 0) == 0) ++sent[command.substr(4, command.find(' ', 4) - 4)];
        return sent;
    };
    const auto wire = [&](std::size_t p) { return std::to_string(h.model(kAkp153)->key_order[p] + 1); };
    const auto light_page = [&](std::size_t from) {
        const auto seen = h.sees(deck, from);
        return seen && near(corner_colour(*seen), 0xED, 0xEF, 0xF2, kTolerance);
    };
    auto mark = h.mark(deck);
    h.shared->lock()->profile_list[0].pack = "Light";
    h.shared->redraw_signal().bump();
    ASSERT_TRUE(advance_until(h, [&] { return light_page(0); }));
    h.advance(200ms, &deck, 50ms);
    auto sent = sent_since(mark);
    for (std::size_t p = 0; p < glyphs.size(); ++p) {
        EXPECT_TRUE(icon_shown(p, 0x1D, 0x21, 0x29)) << p;
        EXPECT_EQ(sent[wire(p)], 1) << p;
    }

    // The next page's first showing under the new theme.
    mark = h.mark(deck);
    h.input(deck, 14, 1);  // position 6
    h.input(deck, 14, 0);
    ASSERT_TRUE(advance_until(h, [&] { return light_page(12); }));
    h.advance(200ms, &deck, 50ms);
    sent = sent_since(mark);
    for (std::size_t p = 12; p < 12 + glyphs.size(); ++p) {
        EXPECT_TRUE(icon_shown(p, 0x1D, 0x21, 0x29)) << p;
        EXPECT_EQ(sent[wire(p)], 1) << p;
    }
    EXPECT_EQ(drawing.drawer().calls(), drawn);
}


// A key showing the picture file `name` in the harness's folder `folder`: a green picture over
// a dark blue key, as `shows_drawing` and `shows_without` tell.
profiles::Key picture_key(const DeckHarness& h, const std::string& folder, const std::string& name) {
    render::Image green(8, 8, render::Image::rgb);
    green.fill(0, 200, 0);
    const auto png = render::fixtures::png_of(green);
    const auto file = h.dir / folder / name;
    write_file(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    profiles::Key key;
    key.icon = file.string();
    key.color = "#102030";
    return key;
}

// A page of five pictures in a folder that stopped answering, then a key to the next page at
// `next_at`.
profiles::KeyMap hanging_pictures(const DeckHarness& h, const std::string& prefix, std::uint64_t next_at) {
    profiles::KeyMap keys;
    for (std::uint64_t p = 0; p < 5; ++p) {
        auto key = picture_key(h, "hanging", prefix + std::to_string(p) + ".png");
        key.action = Action::Hotkey{{{"A"}}};
        keys.emplace(p, key);
    }
    auto next = coloured_key("#00FF00", Action::Page{"next"});
    next.glyph = "";
    keys.emplace(next_at, next);
    return keys;
}

// Where the page key of `hanging_pictures` is on each model: past the pictures, on a key
// that can be pressed.
std::uint64_t next_at(const std::string& model_id) {
    return model_id == kN3v3 ? 5 : 6;
}

// Two decks turn to pages of five pictures each in a folder whose reads never return and press
// one of them; a third deck's pages hold only colours. The folder costs one load thread and no
// drawing thread: the third deck turns its pages, the pressed keys show at once without their
// pictures, the two decks answer their page keys, and the folder is read once.
TEST(DeckDrawing, PicturesOfAFolderThatStopsAnsweringCostOnlyTheirKeys) {
    HangingFiles::Installed loads(100ms);
    DeckHarness h({});
    h.key_load_wait.reset();  // a key waits for its picture as briefly as in the program
    const auto hanging_pages = [&](const char* model, const std::string& prefix) {
        auto turn = coloured_key("#FF0000", Action::Page{"next"});
        turn.glyph = "";
        auto last = coloured_key("#0000FF");
        last.glyph = "";
        return profile_of(model, model,
                          {page_of("Home", {{0, turn}}), page_of("Hanging", hanging_pictures(h, prefix, next_at(model))),
                           page_of("Last", {{0, last}})});
    };
    auto red = coloured_key("#FF0000", Action::Page{"next"});
    red.glyph = "";
    auto blue = coloured_key("#0000FF", Action::Page{"next"});
    blue.glyph = "";
    // The third deck reports presses alone: each report is a press and its release.
    h.shared->lock()->profile_list = {
        hanging_pages(kAkp153, "a"),
        hanging_pages(kN3v3, "b"),
        profile_of(kMirabox153, kMirabox153, {page_of("Red", {{0, red}}), page_of("Blue", {{0, blue}})}),
    };
    // Two threads, whatever the machine.
    h.drawing = std::make_shared<devices::detail::DrawingPool>(2);
    h.start();
    const auto a = h.plug(kAkp153, "/dev/hidraw3", "A1");
    const auto b = h.plug(kN3v3, "/dev/hidraw4", "B1");
    const auto c = h.plug(kMirabox153, "/dev/hidraw5", "C1");
    ASSERT_TRUE(h.eventually([&] {
        return shows_colour(h, a, 0, 255, 0, 0) && shows_colour(h, b, 0, 255, 0, 0) && shows_colour(h, c, 0, 255, 0, 0);
    }));
    const auto press = [&](const PluggedDeck& deck, std::uint64_t position) {
        h.input(deck, code_at(deck.model_id, position), 1);
        h.input(deck, code_at(deck.model_id, position), 0);
    };

    // The pictures' keys show without them once the page's short wait is over, the page key
    // with its colour; one read hangs.
    press(a, 0);
    press(b, 0);
    for (const auto* deck : {&a, &b}) {
        EXPECT_TRUE(advance_until(h, [&] {
            for (std::uint64_t p = 0; p < 5; ++p)
                if (!shows_without(h, *deck, p)) return false;
            return shows_colour(h, *deck, next_at(deck->model_id), 0, 255, 0);
        }));
    }
    ASSERT_TRUE(loads.files->wait_for_hanging(1));
    // A picture's key pressed shows its look and acts; no clock is moved for it.
    for (const auto* deck : {&a, &b}) {
        h.input(*deck, code_at(deck->model_id, 0), 1);
        EXPECT_TRUE(h.eventually([&] { return shows_colour(h, *deck, 0, 0x10 * 55 / 100, 0x20 * 55 / 100, 0x30 * 55 / 100); }));
        h.input(*deck, code_at(deck->model_id, 0), 0);
    }
    EXPECT_TRUE(h.eventually([&] { return h.actions->ran().size() == 2; }));
    for (int turn = 1; turn <= 4; ++turn) {
        h.input(c, code_at(kMirabox153, 0), 1);
        ASSERT_TRUE(h.eventually([&] { return turn % 2 == 1 ? shows_colour(h, c, 0, 0, 0, 255) : shows_colour(h, c, 0, 255, 0, 0); }))
            << turn;
    }
    for (const auto* deck : {&a, &b}) {
        press(*deck, next_at(deck->model_id));
        EXPECT_TRUE(h.eventually([&] { return shows_colour(h, *deck, 0, 0, 0, 255); }));
    }
    int reads = 0;
    for (const char* prefix : {"a", "b"})
        for (int p = 0; p < 5; ++p)
            reads += loads.files->reads(h.dir / "hanging" / (prefix + std::to_string(p) + ".png"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(loads.files->hanging(), 1);
    EXPECT_EQ(h.drawing->threads().census().let_go, 0U);
    EXPECT_LE(loads.loads->let_go(), 1U);
}

// A deck turns to a page of pictures in a folder that stopped answering, then, once the folder
// counts as stuck, to a page of a colour and another picture there, shown without it at once.
// When the folder answers, the deck shows exactly its latest page, its picture and all, and
// nothing of the pages before.
TEST(DeckDrawing, OnceAFolderAnswersAgainEveryKeyShowsItsLatestLook) {
    HangingFiles::Installed loads(100ms);
    DeckHarness h({});
    h.key_load_wait.reset();  // a key waits for its picture as briefly as in the program
    auto turn = coloured_key("#FF0000", Action::Page{"next"});
    turn.glyph = "";
    auto last = coloured_key("#0000FF");
    last.glyph = "";
    h.shared->lock()->profile_list = {
        profile_of("Main", kAkp153,
                   {page_of("Home", {{0, turn}}), page_of("Hanging", hanging_pictures(h, "p", 6)),
                    page_of("Last", {{0, last}, {1, picture_key(h, "hanging", "last.png")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 255, 0, 0); }));
    h.input(deck, code_at(kAkp153, 0), 1);
    h.input(deck, code_at(kAkp153, 0), 0);
    ASSERT_TRUE(advance_until(h, [&] { return shows_without(h, deck, 4) && shows_colour(h, deck, 6, 0, 255, 0); }));
    ASSERT_TRUE(h.eventually([&] { return loads.loads->stuck() == 1; }));
    h.input(deck, code_at(kAkp153, 6), 1);
    h.input(deck, code_at(kAkp153, 6), 0);
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 0, 0, 255) && shows_without(h, deck, 1); }));

    loads.files->answer();
    EXPECT_TRUE(h.eventually([&] { return shows_drawing(h, deck, 1); }));
    h.settle(deck);
    EXPECT_TRUE(shows_colour(h, deck, 0, 0, 0, 255));
    for (std::size_t p = 2; p < 7; ++p) EXPECT_FALSE(h.sees(deck, p)) << p;
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// A page of pictures whose folder answers, but each read takes a while (large pictures on a
// busy disk): the keys are composed without them at first, and the page waits for them well past
// its short wait while they come, then goes out once, every picture in it, in one write. Once
// the folder stops answering (nothing comes), a page of its pictures waits no longer than the
// gap between loads.
TEST(DeckDrawing, APageOfPicturesThatTakeAWhileGoesOutOnceWithThemAll) {
    HangingFiles::Installed loads(std::chrono::hours(1));  // slow, never stuck
    DeckHarness h({});
    h.key_load_wait.reset();  // a key waits for its picture as briefly as in the program
    auto turn = coloured_key("#FF0000", Action::Page{"next"});
    turn.glyph = "";
    auto back = coloured_key("#0000FF", Action::Page{"next"});
    back.glyph = "";
    profiles::KeyMap pictures{{0, back}};
    for (std::uint64_t p = 1; p <= 6; ++p) pictures.emplace(p, picture_key(h, "hanging", "p" + std::to_string(p) + ".png"));
    profiles::KeyMap others{{0, turn}, {1, picture_key(h, "hanging", "other.png")}};
    h.shared->lock()->profile_list = {profile_of(
        "Main", kAkp153, {page_of("Home", {{0, turn}}), page_of("Pictures", std::move(pictures)), page_of("Others", std::move(others))})};
    h.drawing = std::make_shared<devices::detail::DrawingPool>(4);  // three keys at once
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 255, 0, 0); }));
    h.settle(deck);

    const auto mark = h.mark(deck);
    h.input(deck, code_at(kAkp153, 0), 1);
    h.input(deck, code_at(kAkp153, 0), 0);
    ASSERT_TRUE(loads.files->wait_for_hanging(1));
    // Ten times the page's short wait, as long as a few large pictures take to decode: nothing
    // of the new page has gone out meanwhile.
    h.advance(400ms, &deck, 50ms);
    for (std::uint64_t p = 1; p <= 6; ++p) EXPECT_FALSE(h.sees(deck, p)) << p;

    loads.files->answer();
    ASSERT_TRUE(h.eventually([&] {
        for (std::uint64_t p = 1; p <= 6; ++p)
            if (!shows_drawing(h, deck, p)) return false;
        return shows_colour(h, deck, 0, 0, 0, 255);
    }));
    h.settle(deck);
    const auto sent = h.commands_since(deck, mark);
    // The pressed key's look, then the page: each of its seven keys once (the key let go
    // waits for the page being composed no longer than the page's short wait), its six
    // pictures in one write.
    EXPECT_EQ(pictures_among(sent.begin(), sent.end()), 8) << ::testing::PrintToString(sent);
    const auto last_write = std::find(sent.rbegin(), sent.rend(), "STP");
    const auto write_before = std::find(std::next(last_write), sent.rend(), "STP");
    EXPECT_GE(pictures_among(write_before.base(), last_write.base()), 6) << ::testing::PrintToString(sent);
    for (std::uint64_t p = 1; p <= 6; ++p) EXPECT_EQ(loads.files->reads(h.dir / "hanging" / ("p" + std::to_string(p) + ".png")), 1) << p;

    // The folder stops answering: its page waits for the picture no longer than the gap.
    loads.files->hang();
    const auto pressed_at = h.clock->monotonic_now();
    h.input(deck, code_at(kAkp153, 0), 1);
    h.input(deck, code_at(kAkp153, 0), 0);
    ASSERT_TRUE(loads.files->wait_for_hanging(1));
    h.advance(devices::detail::kPageLoadsGap - 50ms, &deck, 50ms);
    EXPECT_TRUE(shows_drawing(h, deck, 1));  // the page before still
    EXPECT_TRUE(advance_until(h, [&] { return shows_without(h, deck, 1) && !h.sees(deck, 2); }));
    EXPECT_LE(h.clock->monotonic_now() - pressed_at, 2 * devices::detail::kPageLoadsGap);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// Program icons from a stand-in for the desktop's icon themes: every program's icon is magenta,
// found only once the test lets the look-ups answer, as look-ups that walk large icon themes on
// a busy machine take long. Made after the key loads, so that look-ups left waiting answer before
// those go.
struct GatedIcons {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        bool open = false;
    };
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    const std::shared_ptr<render::AppIconCache> cache =
        std::make_shared<render::AppIconCache>([gate = gate](std::string_view) -> render::LoadedPicture {
            std::unique_lock lock(gate->mutex);
            ++gate->asked;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
            render::Image magenta(64, 64, render::Image::rgba);
            magenta.fill(255, 0, 255);
            return render::LoadedPicture(std::move(magenta));
        });

    GatedIcons() = default;
    ~GatedIcons() { answer(); }
    GatedIcons(const GatedIcons&) = delete;
    GatedIcons& operator=(const GatedIcons&) = delete;

    void answer() {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    int asked() const {
        std::lock_guard lock(gate->mutex);
        return gate->asked;
    }
    // Waits (a few real seconds at most) until `count` look-ups began.
    bool wait_for_asked(int count) const {
        std::unique_lock lock(gate->mutex);
        return gate->changed.wait_for(lock, 10s, [&] { return gate->asked >= count; });
    }
};

bool shows_program_icon(DeckHarness& h, const PluggedDeck& deck, std::size_t position) {
    const auto seen = h.sees(deck, position);
    return seen && near(pixel_at(*seen, seen->width() / 2, seen->height() / 2), 255, 0, 255, kTolerance);
}

// The starter profile on each built-in model, all four decks connecting as the program starts:
// the SVG helper running or still starting, the keys' program icons slow to be looked up, and
// one key's picture in a folder slow to answer. The first page of each goes out once, in one
// write, each key with its icon, however long past a page's short wait its drawings, icons and
// picture take; each program's icon is looked up once for all the decks.
TEST(DeckDrawing, TheStarterProfilesFirstPageGoesOutOnceOnEveryBuiltInModel) {
    for (const auto helper : {render::SvgDrawerState::ready, render::SvgDrawerState::starting}) {
        SCOPED_TRACE(helper == render::SvgDrawerState::ready ? "helper running" : "helper starting");
        render::svg_raster_cache().clear();  // every icon drawn afresh
        HangingFiles::Installed loads(10s);  // slow, never stuck within the test
        DeckHarness h({});
        GatedIcons icons;
        h.app_icons = icons.cache;
        h.key_load_wait.reset();  // program icons and files waited for as briefly as in the program
        Drawing drawing(h);       // each drawing waits for the test
        drawing.drawer().set_state(helper);
        const auto starter = profiles::profile_from_text(profiles::starter_profile_text());
        ASSERT_TRUE(starter) << starter.error();
        const auto picture = picture_key(h, "hanging", "website.png").icon;
        const std::array<std::string, 4> models{kAkp153, kMirabox153, kN3, kN3v3};
        {
            auto main = h.shared->lock();
            for (const auto& model : models) {
                auto profile = *starter;
                profile.device = model;
                profile.pages[0].keys.at(3).icon = picture;
                main->profile_list.push_back(std::move(profile));
            }
        }
        h.start();
        std::vector<PluggedDeck> decks;
        for (std::size_t d = 0; d < models.size(); ++d)
            decks.push_back(h.plug(models[d], fmt::format("/dev/hidraw{}", 3 + d), fmt::format("S{}", d)));
        ASSERT_TRUE(drawing.drawer().wait_for_calls(1));
        ASSERT_TRUE(icons.wait_for_asked(1));
        h.advance(100ms, nullptr, 5ms);  // past a page's short wait
        icons.answer();
        // A deck's loads take their turns on the threads: its picture file is read once its
        // icons are had, later still.
        ASSERT_TRUE(loads.files->wait_for_hanging(1));
        h.advance(100ms, nullptr, 5ms);
        loads.files->answer();
        drawing.drawer().set_state(render::SvgDrawerState::ready);
        drawing.drawer().open(true);
        for (const auto& deck : decks) {
            SCOPED_TRACE(deck.model_id);
            ASSERT_TRUE(h.eventually([&] { return h.deck(deck).shows() >= 1; }));
            h.settle(deck);
            EXPECT_EQ(h.deck(deck).shows(), 1U);
            const auto sent = pictures_sent(h, deck);
            EXPECT_FALSE(sent.empty());
            for (const auto& [key, count] : sent) EXPECT_EQ(count, 1) << "key " << key;
            EXPECT_TRUE(shows_drawing(h, deck, 3));
            EXPECT_TRUE(shows_program_icon(h, deck, 0));
        }
        EXPECT_EQ(icons.asked(), 5);  // the starter's five programs
    }
}

// A program's icon whose look-up doesn't answer: the first page waits for it no longer than a
// first page may wait, goes out without it, and its key once more, with it, once it answers.
TEST(DeckDrawing, TheFirstPageWaitsForAProgramsIconNoLongerThanItsWait) {
    HangingFiles::Installed loads(10s);  // a look-up slow, not stuck, within the test
    DeckHarness h({});
    GatedIcons icons;
    h.app_icons = icons.cache;
    h.key_load_wait.reset();
    Drawing drawing(h);
    drawing.drawer().open(true);
    const auto app = coloured_key("#102030", Action::App{"gnome-calculator", "", false});
    h.shared->lock()->profile_list = {
        profile_of("Main", kAkp153, {page_of("Home", {{0, app}, {1, coloured_key("#0000FF")}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(icons.wait_for_asked(1));
    h.advance(1900ms, &deck, 100ms);
    EXPECT_EQ(h.deck(deck).shows(), 0U);  // still waiting for the icon
    ASSERT_TRUE(advance_until(h, [&] { return h.deck(deck).shows() == 1; }));
    EXPECT_FALSE(shows_program_icon(h, deck, 0));
    EXPECT_TRUE(shows_colour(h, deck, 1, 0, 0, 255));

    icons.answer();
    ASSERT_TRUE(h.eventually([&] { return shows_program_icon(h, deck, 0); }));
    h.settle(deck);
    const auto sent = pictures_sent(h, deck);
    EXPECT_EQ(sent.at(wire_key(h, 0)), 2);
    EXPECT_EQ(sent.at(wire_key(h, 1)), 1);
    EXPECT_TRUE(h.deck(deck).violations().empty());
}

// Fonts whose look-up fails for the name "broken" with an exception; no font is found otherwise.
class BrokenFonts final : public platform::FontCatalog {
public:
    std::map<std::string, std::filesystem::path> installed_fonts() const override { return {}; }
    std::optional<std::filesystem::path> font_file(std::string_view name) const override {
        if (name == "broken") throw std::runtime_error("the font list is broken");
        return std::nullopt;
    }
    std::optional<std::filesystem::path> system_font() const override { return std::nullopt; }
};

// A composition that throws fails alone: the key is drawn without the layer that failed, the
// failure is logged once however often the key is drawn, and the deck and its other keys go on.
TEST(DeckDrawing, ACompositionThatThrowsLeavesOutItsLayerAndIsLoggedOnce) {
    DeckHarness h({});
    h.fonts = std::make_shared<render::FontCache>(std::make_shared<BrokenFonts>(), nullptr);
    auto broken = coloured_key("#FF0000", Action::Hotkey{{{"A"}}});
    broken.glyph = "";
    broken.font = "broken";
    broken.title = "Hi";
    auto plain = coloured_key("#00FF00", Action::Hotkey{{{"B"}}});
    plain.glyph = "";
    h.shared->lock()->profile_list = {profile_of("Main", kAkp153, {page_of("Home", {{0, broken}, {1, plain}})})};
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 255, 0, 0) && shows_colour(h, deck, 1, 0, 255, 0); }));
    for (std::uint64_t position : {0, 1, 0}) {
        h.input(deck, code_at(kAkp153, position), 1);
        h.input(deck, code_at(kAkp153, position), 0);
    }
    ASSERT_TRUE(h.eventually([&] { return h.actions->ran().size() == 3; }));
    // Back to its own look once the last release's look and the redraw are in (a quiet spell
    // of the deck's writes is no sign of that on a loaded machine).
    h.shared->redraw_signal().bump();
    EXPECT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 255, 0, 0); }));
    h.settle(deck);
    const auto lines = h.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("key 1 was drawn without its font: the font list is broken") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
}


// A live key of a new page held for its pictures changes its face meanwhile: it takes its place
// in the held page rather than going out alone onto the page the deck still shows.
TEST(DeckDrawing, ALiveKeyOfAPageHeldForItsPicturesWaitsForThePage) {
    using namespace std::chrono_literals;
    HangingFiles::Installed loads(std::chrono::hours(1));
    DeckHarness h({});
    h.key_load_wait.reset();
    auto turn = coloured_key("#FF0000", Action::Page{"next"});
    turn.glyph = "";
    auto back = coloured_key("#0000FF", Action::Page{"next"});
    back.glyph = "";
    profiles::Key live = coloured_key("#00FF00");
    live.action = Action::Clock{};
    profiles::KeyMap pictures{{0, back}, {1, picture_key(h, "hanging", "p1.png")}, {2, live}};
    h.shared->lock()->profile_list = {profile_of(
        "Main", kAkp153, {page_of("Home", {{0, turn}}), page_of("Pictures", std::move(pictures))})};
    std::atomic<int> value{0};
    h.faces->set([&](const Action*) {
        render::KeyFace face;
        face.value = std::to_string(value.load());
        return face;
    });
    h.start();
    const auto deck = h.plug(kAkp153, "/dev/hidraw3", "AK1");
    ASSERT_TRUE(h.eventually([&] { return shows_colour(h, deck, 0, 255, 0, 0); }));
    h.settle(deck);
    EXPECT_FALSE(h.sees(deck, 2));
    h.input(deck, code_at(kAkp153, 0), 1);
    h.input(deck, code_at(kAkp153, 0), 0);
    ASSERT_TRUE(loads.files->wait_for_hanging(1));
    h.advance(100ms, &deck, 50ms);
    EXPECT_FALSE(h.sees(deck, 1));
    value = 1;
    h.shared->tick_signal().bump();
    h.advance(100ms, &deck, 50ms);
    EXPECT_FALSE(h.sees(deck, 1)) << "the page went out before its picture came";
    EXPECT_FALSE(h.sees(deck, 2)) << "the new page's live key shows on the old page while the page is held";
    loads.files->answer();
    EXPECT_TRUE(h.eventually([&] { return h.sees(deck, 1) && h.sees(deck, 2); }));
}

}  // namespace
}  // namespace corvanel::testing
