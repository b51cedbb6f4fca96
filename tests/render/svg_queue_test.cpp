// SVG drawings asked for by threads that must not wait: queued, drawn on the queue's own
// thread, kept until asked for, merged when asked for twice, and tried again while the helper is
// away; "unavailable" is carried up to the key picture as a layer left out for now, apart
// from a failed allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "key_loads_clock.h"
#include "platform/base/manual_clock.h"
#include "render/compose.h"
#include "render/key_loads.h"
#include "render/key_look.h"
#include "render/picture_cache.h"
#include "render/picture_file.h"
#include "render/raster_cache.h"
#include "render/shown_pictures.h"
#include "svg_stand_in.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using namespace std::chrono_literals;
using corvanel::testing::InstalledQueue;
using corvanel::testing::StandInRasterizer;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Waits (in real time, a few seconds at most) for `done`.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

struct QueueWorld {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<StandInRasterizer> drawer = std::make_shared<StandInRasterizer>();
    InstalledQueue installed{drawer, clock};
    SvgDrawingQueue& queue = *installed.queue;
};

TEST(SvgQueue, ADrawingIsQueuedNotWaitedForThenKeptAndTheSameRequestIsDrawnOnce) {
    QueueWorld w;
    const std::string doc = "<svg id='merged'/>";
    auto drawings = svg_drawings_signal().subscribe();
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::fit).outcome, SvgOutcome::unavailable);
    ASSERT_TRUE(w.drawer->wait_for_calls(1));  // being drawn, and taking its time
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::fit).outcome, SvgOutcome::unavailable);
    // A thread that may wait gets the same drawing when it comes.
    auto waited = std::async(std::launch::async, [&] {
        const SvgWaitAllowed waiting(10s);
        return w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::fit).outcome;
    });
    EXPECT_FALSE(drawings.take_change());
    w.drawer->open(true);
    EXPECT_EQ(waited.get(), SvgOutcome::drawn);
    ASSERT_TRUE(eventually([&] { return drawings.take_change(); }));
    const auto drawn = w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::fit);
    ASSERT_EQ(drawn.outcome, SvgOutcome::drawn);
    EXPECT_EQ(drawn.picture->width(), 20U);
    EXPECT_EQ(w.drawer->calls(), 1);  // asked for three times, drawn once
    EXPECT_EQ(w.queue.waiting(), 0U);

    // Another box is another drawing; a document that gives none is kept as none.
    w.drawer->give(StandInRasterizer::Gives::no_picture);
    (void)w.queue.rasterize(bytes_of(doc), 30, 30, SvgPlacement::fit);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 30, 30, SvgPlacement::fit).outcome, SvgOutcome::no_picture);
    EXPECT_EQ(w.drawer->calls(), 2);
}

TEST(SvgQueue, AnUnavailableDrawingIsTriedAgainWithGrowingWaitsAndNeverKeptAsNoPicture) {
    QueueWorld w;
    w.drawer->open(true);
    w.drawer->give(StandInRasterizer::Gives::unavailable);
    const std::string doc = "<svg id='away'/>";
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::cover).outcome, SvgOutcome::unavailable);
    ASSERT_TRUE(w.drawer->wait_for_calls(1));
    // Tried again after 0.5 s, then after 1 s, 2 s, ... up to 8 s.
    int expected = 1;
    for (const auto wait : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}) {
        w.clock->wait_for_sleepers(1);
        w.clock->advance(wait - 1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(w.drawer->calls(), expected) << wait.count();
        w.clock->advance(1ms);
        ASSERT_TRUE(w.drawer->wait_for_calls(++expected)) << wait.count();
    }
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::cover).outcome, SvgOutcome::unavailable);

    // The helper is back: the next try draws it, and the waits start again from 0.5 s.
    auto drawings = svg_drawings_signal().subscribe();
    w.drawer->give(StandInRasterizer::Gives::picture);
    w.clock->wait_for_sleepers(1);
    w.clock->advance(8s);
    ASSERT_TRUE(eventually([&] { return drawings.take_change(); }));
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::cover).outcome, SvgOutcome::drawn);
}

// How many threads of this process are called `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string called;
        std::getline(comm, called);
        if (called == name) ++count;
    }
    return count;
}

// The queue's threads come with its work and end once nothing is left to draw or to try
// again: an idle queue has none. One that waits to try a drawing again waits on the clock.
TEST(SvgQueue, ItsThreadsServeWhileItHasWorkAndNoneIsLeftOnceIdle) {
    QueueWorld w;
    EXPECT_EQ(threads_named("svg queue"), 0U);
    const std::string doc = "<svg id='idle'/>";
    (void)w.queue.rasterize(bytes_of(doc), 20, 20, SvgPlacement::fit);
    ASSERT_TRUE(w.drawer->wait_for_calls(1));  // being drawn, and taking its time
    EXPECT_EQ(threads_named("svg queue"), 1U);
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return threads_named("svg queue") == 0; }));

    w.drawer->give(StandInRasterizer::Gives::unavailable);
    (void)w.queue.rasterize(bytes_of(doc), 30, 30, SvgPlacement::fit);
    w.clock->wait_for_sleepers(1);  // tried again in 0.5 s
    EXPECT_EQ(threads_named("svg queue"), 1U);
    w.drawer->give(StandInRasterizer::Gives::picture);
    w.clock->advance(500ms);
    ASSERT_TRUE(w.drawer->wait_for_calls(3));
    EXPECT_TRUE(eventually([&] { return threads_named("svg queue") == 0; }));
    EXPECT_EQ(w.queue.rasterize(bytes_of(doc), 30, 30, SvgPlacement::fit).outcome, SvgOutcome::drawn);
}

// A key whose icon is an SVG file.
struct IconKey {
    corvanel::testing::TempDir data;
    profiles::Key key;
    IconKey() {
        corvanel::testing::write_file(data / "icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
        key.icon = "icon.svg";
        key.color = "#102030";
    }
    // The picture and whether a layer was left out for now.
    std::pair<Image, bool> compose() const {
        bool for_now = true;
        Image picture = compose_key_image(nullptr, data.path(), key, 72, 72, false, {}, {}, {}, &for_now);
        return {std::move(picture), for_now};
    }
};

bool green_middle(const Image& picture) {
    const std::uint8_t* p = picture.pixel(36, 36);
    return p[0] == 0 && p[1] == 200 && p[2] == 0;
}

TEST(SvgQueue, AKeyDrawnWithoutAnUnavailableDrawingSaysSoAndShowsItWhenItComes) {
    QueueWorld w;
    IconKey icon;
    const auto [without, incomplete] = icon.compose();
    EXPECT_TRUE(incomplete);
    EXPECT_FALSE(green_middle(without));
    // A page picture that is an SVG file is left out for now the same way.
    bool tile_for_now = false;
    EXPECT_FALSE(cached_picture(icon.data.path(), "icon.svg", 2, 1, 0, 72, &tile_for_now));
    EXPECT_TRUE(tile_for_now);

    auto drawings = svg_drawings_signal().subscribe();
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0 && drawings.take_change(); }));
    const auto [with, still_incomplete] = icon.compose();
    EXPECT_FALSE(still_incomplete);
    EXPECT_TRUE(green_middle(with));
    tile_for_now = false;
    EXPECT_TRUE(cached_picture(icon.data.path(), "icon.svg", 2, 1, 0, 72, &tile_for_now));
    EXPECT_FALSE(tile_for_now);
}

// A program's icon whose look-up outlasts the key's wait and whose file is an SVG document not
// drawn yet: the key is told once the look-up has come and again once the drawing has, and asked
// again then, it has its icon; what the look-up found before the drawing came isn't kept for it.
TEST(SvgQueue, AProgramIconFoundLateIsHadOnceItsDrawingHasCome) {
    QueueWorld w;
    corvanel::testing::TempDir folder;
    corvanel::testing::write_file(folder / "app.svg", "<svg xmlns='http://www.w3.org/2000/svg' id='late-app'/>");
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    AppIconCache icons([&folder, answered](std::string_view) {
        answered.wait();
        return load_picture_file(folder / "app.svg", 32, 32);
    });
    const auto deck = SvgRequester::create();
    const auto ask = [&](std::chrono::milliseconds wait) {
        SvgRequestScope asking(deck, 7);
        asking.soon = 40ms;
        const KeyLoadWait waiting(wait);
        bool for_now = false;
        const auto icon = icons.icon("late-app", &for_now);
        EXPECT_EQ(for_now, icon == nullptr);
        return icon;
    };
    EXPECT_FALSE(ask(15ms));  // the look-up hasn't answered
    answer.set_value();
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 1; }));  // it found a drawing not at hand
    ASSERT_TRUE(eventually([&] { return !deck->take_arrived().empty(); }));  // the look-up came
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return !deck->take_arrived().empty(); }));
    const auto icon = ask(10s);
    ASSERT_TRUE(icon);
    const std::uint8_t* middle = icon->pixel(16, 16);
    EXPECT_TRUE(middle[0] == 0 && middle[1] == 200 && middle[2] == 0);
}

// Draws nothing: its memory runs out.
class OutOfMemory final : public SvgRasterizer {
public:
    SvgDrawing rasterize(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, SvgPlacement) override {
        throw std::bad_alloc();
    }
};

TEST(SvgQueue, AFailedAllocationIsNoLayerLeftOutForNow) {
    IconKey icon;
    install_svg_rasterizer(std::make_shared<OutOfMemory>());
    const auto [picture, incomplete] = icon.compose();
    install_svg_rasterizer(in_process_svg_rasterizer());
    EXPECT_FALSE(incomplete);  // memory, not a drawing to wait for
    EXPECT_FALSE(green_middle(picture));
    const std::uint8_t* p = picture.pixel(36, 36);
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), (Rgb{0x10, 0x20, 0x30}));
}


// The tags told to `requester` once `count` came (a few real seconds at most), lowest first.
std::vector<std::uint64_t> arrived(SvgRequester& requester, std::size_t count) {
    std::vector<std::uint64_t> tags;
    (void)eventually([&] {
        for (const auto tag : requester.take_arrived()) tags.push_back(tag);
        return tags.size() >= count;
    });
    std::sort(tags.begin(), tags.end());
    return tags;
}

// Asks for `doc` in a `side` × `side` box as `requester` under `tag`, without waiting.
SvgOutcome ask(SvgDrawingQueue& queue, const std::shared_ptr<SvgRequester>& requester, std::uint64_t tag,
               const std::string& doc, std::uint32_t side = 20) {
    const SvgRequestScope asking(requester, tag);
    return queue.rasterize(bytes_of(doc), side, side, SvgPlacement::fit).outcome;
}

TEST(SvgQueue, RequestersAreServedInTurnAndAFinishedDrawingIsToldOnlyToWhoWaitsForIt) {
    QueueWorld w;
    const auto one = SvgRequester::create();
    const auto two = SvgRequester::create();
    auto one_told = one->arrivals().subscribe();
    auto two_told = two->arrivals().subscribe();
    auto anyone_told = svg_drawings_signal().subscribe();
    EXPECT_EQ(ask(w.queue, one, 0, "a0"), SvgOutcome::unavailable);
    ASSERT_TRUE(w.drawer->wait_for_calls(1));  // a0 is being drawn
    for (std::uint64_t k = 1; k < 4; ++k) (void)ask(w.queue, one, k, "a" + std::to_string(k));
    for (std::uint64_t k = 0; k < 3; ++k) (void)ask(w.queue, two, 10 + k, "b" + std::to_string(k));
    (void)ask(w.queue, two, 13, "a3");  // asked for by both: drawn once, told to both
    w.drawer->open(true);
    ASSERT_TRUE(w.drawer->wait_for_drawn(7));
    EXPECT_EQ(w.drawer->drawn(), (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2", "a3"}));
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_TRUE(one_told.take_change());
    EXPECT_TRUE(two_told.take_change());
    EXPECT_EQ(arrived(*one, 4), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(arrived(*two, 4), (std::vector<std::uint64_t>{10, 11, 12, 13}));
    EXPECT_FALSE(anyone_told.take_change());  // nobody else redraws for them
}

TEST(SvgQueue, AnUnavailableRequestBacksOffAloneAndALeftRequestersQueuedDrawingsAreDropped) {
    QueueWorld w;
    w.drawer->open(true);
    w.drawer->give_for("away", StandInRasterizer::Gives::unavailable);
    const auto deck = SvgRequester::create();
    (void)ask(w.queue, deck, 0, "away");
    ASSERT_TRUE(w.drawer->wait_for_drawn(1));
    // Another drawing isn't held to the first one's back-off.
    (void)ask(w.queue, deck, 1, "here");
    ASSERT_TRUE(w.drawer->wait_for_drawn(2));
    EXPECT_EQ(w.drawer->drawn()[1], "here");
    EXPECT_TRUE(eventually([&] { return w.queue.waiting() == 1; }));  // "away" waits for its next try

    // The deck turns the page: what it asked for and isn't drawn yet goes, unless asked again.
    w.drawer->open(false);
    (void)ask(w.queue, deck, 2, "slow");
    ASSERT_TRUE(w.drawer->wait_for_calls(3));  // being drawn
    (void)ask(w.queue, deck, 3, "left-1");
    (void)ask(w.queue, deck, 4, "left-2");
    (void)ask(w.queue, deck, 5, "kept-on");
    (void)deck->take_arrived();
    deck->leave();
    (void)ask(w.queue, deck, 5, "kept-on");
    EXPECT_EQ(w.queue.waiting(), 2U);  // the one being drawn and the one asked for again
    w.drawer->open(true);
    ASSERT_TRUE(w.drawer->wait_for_drawn(4));
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_EQ(w.drawer->drawn(), (std::vector<std::string>{"away", "here", "slow", "kept-on"}));
    EXPECT_EQ(arrived(*deck, 1), (std::vector<std::uint64_t>{5}));  // "slow" is told to nobody
    EXPECT_TRUE(deck->take_arrived().empty());
}

// Draws one drawing at a time, in the order it is called, as the helper link does, each taking
// the time its document costs (none unless told) on the test's clock, once the test opens its
// gate; notes when each was done.
class CostedDrawer final : public SvgRasterizer {
public:
    using Done = std::pair<std::string, platform::Clock::MonotonicPoint>;

    CostedDrawer(std::shared_ptr<platform::ManualClock> clock, std::map<std::string, std::chrono::nanoseconds> costs)
        : clock_(std::move(clock)), costs_(std::move(costs)) {}

    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement) override {
        const std::string doc(document.begin(), document.end());
        std::unique_lock lock(mutex_);
        const int ticket = calls_++;
        changed_.wait(lock, [&] { return serving_ == ticket; });
        drawing_ = doc;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        const auto cost = costs_.contains(doc) ? costs_.at(doc) : std::chrono::nanoseconds::zero();
        lock.unlock();
        clock_->advance(cost);
        lock.lock();
        done_.emplace_back(doc, clock_->monotonic_now());
        drawing_.clear();
        ++serving_;
        changed_.notify_all();
        return SvgDrawing::drawn(Image(w, h, Image::rgba));
    }

    void open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // Waits (a few real seconds at most) until `doc` is being drawn (or waits at the gate).
    bool wait_for_drawing(const std::string& doc) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return drawing_ == doc; });
    }
    // Takes what was drawn since last asked, in order, with when each was done.
    std::vector<Done> take_done() {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }

private:
    std::shared_ptr<platform::ManualClock> clock_;
    const std::map<std::string, std::chrono::nanoseconds> costs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int calls_ = 0;
    int serving_ = 0;
    std::string drawing_;
    std::vector<Done> done_;
};

std::vector<std::string> documents_of(const std::vector<CostedDrawer::Done>& done) {
    std::vector<std::string> documents;
    for (const auto& [doc, at] : done) documents.push_back(doc);
    return documents;
}

TEST(SvgQueue, ADocumentThatRanToTheDeadlineGoesLastWhileItsRequestersOtherDrawingsKeepTheirTurnWeighedByTime) {
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto drawer = std::make_shared<CostedDrawer>(
        clock, std::map<std::string, std::chrono::nanoseconds>{
                   {"costly", 10s}, {"other-0", 6s}, {"other-1", 6s}, {"other-2", 6s}});
    SvgDrawingQueue queue{drawer, clock};
    const auto costly = SvgRequester::create();
    const auto other = SvgRequester::create();
    (void)ask(queue, costly, 0, "costly");
    ASSERT_TRUE(drawer->wait_for_drawing("costly"));
    (void)ask(queue, costly, 1, "costly", 30);  // the same document in another box
    (void)ask(queue, costly, 2, "cheap");
    for (std::uint64_t k = 0; k < 3; ++k) (void)ask(queue, other, k, "other-" + std::to_string(k));
    drawer->open(true);  // the first drawing runs to the deadline
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
    // The other requester's drawings go first until they took as long (12 s against 10 s); the
    // costly document goes last.
    EXPECT_EQ(documents_of(drawer->take_done()),
              (std::vector<std::string>{"costly", "other-0", "other-1", "cheap", "other-2", "costly"}));
}

TEST(SvgQueue, CheapDrawingsAskedWhileAnotherRequesterHasCostlyOnesWaitForOneCostlyDrawingAtMost) {
    // As the resident has it: two drawings handed at once to a drawer that draws one at a time.
    const auto clock = std::make_shared<platform::ManualClock>();
    std::map<std::string, std::chrono::nanoseconds> costs{{"slow", 10s}};
    for (int k = 1; k <= 4; ++k) costs.emplace("costly-" + std::to_string(k), 10s);
    const auto drawer = std::make_shared<CostedDrawer>(clock, costs);
    SvgDrawingQueue queue{drawer, clock, 10s, 2};
    const auto a = SvgRequester::create();
    const auto b = SvgRequester::create();
    drawer->open(true);
    (void)ask(queue, a, 0, "slow");  // runs to the deadline
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
    (void)drawer->take_done();

    // B's icons are asked while the first of A's documents that were never drawn is drawn, and
    // while one that ran to the deadline before is drawn; each takes the deadline. B's last
    // icon is done one such drawing after it was asked, however many of A's come later.
    const auto b_asks = [&](const std::vector<std::string>& icons) {
        const auto asked = clock->monotonic_now();
        for (const auto& icon : icons) (void)ask(queue, b, 0, icon);
        drawer->open(true);
        EXPECT_TRUE(eventually([&] { return queue.waiting() == 0; }));
        const auto done = drawer->take_done();
        for (const auto& [doc, at] : done) {
            if (doc.starts_with("icon")) {
                EXPECT_LE(at - asked, 10s) << doc;
            }
        }
        return documents_of(done);
    };
    drawer->open(false);
    for (int k = 1; k <= 3; ++k) (void)ask(queue, a, k, "costly-" + std::to_string(k));
    (void)ask(queue, a, 4, "slow", 30);
    ASSERT_TRUE(drawer->wait_for_drawing("costly-1"));
    EXPECT_EQ(b_asks({"icon-1", "icon-2", "icon-3"}),
              (std::vector<std::string>{"costly-1", "icon-1", "icon-2", "icon-3", "costly-2", "costly-3", "slow"}));

    drawer->open(false);
    (void)ask(queue, a, 5, "slow", 40);  // nothing else is ready: it goes at once
    ASSERT_TRUE(drawer->wait_for_drawing("slow"));
    (void)ask(queue, a, 6, "costly-4");
    EXPECT_EQ(b_asks({"icon-4", "icon-5"}), (std::vector<std::string>{"slow", "icon-4", "icon-5", "costly-4"}));
}

// Asks for `doc` as `ask` does, for a page that waits 40 ms for its drawings: whether the queue
// says it can come by then.
bool comes_soon(SvgDrawingQueue& queue, const std::shared_ptr<SvgRequester>& requester, std::uint64_t tag,
                const std::string& doc, std::uint32_t side) {
    SvgRequestScope asking(requester, tag);
    asking.soon = 40ms;
    (void)queue.rasterize(bytes_of(doc), side, side, SvgPlacement::fit);
    return asking.comes_soon();
}

TEST(SvgQueue, ADrawingCanComeSoonFromADrawerThatNeedsNoStartUnlessWhatGoesBeforeItFillsTheWait) {
    // As the resident has it: two drawings handed at once to a drawer that draws one at a time.
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto drawer = std::make_shared<CostedDrawer>(
        clock, std::map<std::string, std::chrono::nanoseconds>{{"a", 15ms}, {"b", 15ms}, {"c", 15ms}});
    SvgDrawingQueue queue{drawer, clock, 10s, 2};
    const auto deck = SvgRequester::create();
    // Never drawn, from a drawer that needs no start: each can come, whatever waits before it.
    for (const auto* doc : {"a", "b", "c"}) EXPECT_TRUE(comes_soon(queue, deck, 0, doc, 20)) << doc;
    drawer->open(true);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));

    // Drawn before in 15 ms each: within 40 ms two of them can come, the third can't.
    drawer->open(false);
    EXPECT_TRUE(comes_soon(queue, deck, 1, "a", 30));
    EXPECT_TRUE(comes_soon(queue, deck, 2, "b", 30));
    EXPECT_FALSE(comes_soon(queue, deck, 3, "c", 30));
    drawer->open(true);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));

    // A document never drawn that the drawer has been on for 50 ms already holds up what comes
    // behind it as long again.
    drawer->open(false);
    EXPECT_TRUE(comes_soon(queue, deck, 4, "long", 20));
    ASSERT_TRUE(drawer->wait_for_drawing("long"));
    clock->advance(50ms);
    EXPECT_FALSE(comes_soon(queue, deck, 5, "behind", 20));
    drawer->open(true);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
}

// A drawer that must start first (the helper starting, or ended after a quiet while) draws what is
// asked for once it has started: its start counts as no drawing's time, neither for what waits
// behind the drawing handed over meanwhile nor later for that document in another box. While a
// start that failed holds the next back, nothing can come soon.
TEST(SvgQueue, FromADrawerThatMustStartFirstADrawingComesOnceItHasStartedAndNoneWhileAStartIsHeldBack) {
    QueueWorld w;
    const auto deck = SvgRequester::create();
    w.drawer->set_state(SvgDrawerState::starting);
    EXPECT_TRUE(comes_soon(w.queue, deck, 0, "icon", 20));
    ASSERT_TRUE(w.drawer->wait_for_calls(1));
    w.clock->advance(50ms);  // longer than the wait, spent starting
    EXPECT_TRUE(comes_soon(w.queue, deck, 1, "behind", 20));
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));

    w.drawer->set_state(SvgDrawerState::held_back);
    w.drawer->open(false);
    EXPECT_FALSE(comes_soon(w.queue, deck, 2, "icon", 30));
    w.drawer->set_state(SvgDrawerState::ready);
    EXPECT_TRUE(comes_soon(w.queue, deck, 3, "icon", 40));  // behind "icon" in 30
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    w.drawer->open(false);
    EXPECT_TRUE(comes_soon(w.queue, deck, 4, "icon", 50));
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
}

// Draws one drawing at a time, in the order it is called, as the helper link does: a call made
// while another is drawn waits for it.
class OneAtATime final : public SvgRasterizer {
public:
    explicit OneAtATime(std::shared_ptr<StandInRasterizer> inner) : inner_(std::move(inner)) {}

    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override {
        std::unique_lock lock(mutex_);
        const int ticket = calls_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return serving_ == ticket; });
        lock.unlock();
        auto drawing = inner_->rasterize(document, w, h, placement);
        lock.lock();
        ++serving_;
        changed_.notify_all();
        return drawing;
    }
    // Waits (`patience` of real time at most) until `count` calls were made.
    bool wait_for_calls(int count, std::chrono::milliseconds patience = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return calls_ >= count; });
    }

private:
    std::shared_ptr<StandInRasterizer> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int serving_ = 0;
};

// With `slow` (its tag and document) being drawn and `quick` waiting at the drawer behind it:
// `slow` runs to the deadline, and once it is back `quick` takes 1 ms. Asked for again in another
// box, `quick` (1 ms of its own) can come within 40 ms and `slow` can't (and goes last, behind
// what is ready).
void draw_to_the_deadline_then_in_1ms(SvgDrawingQueue& queue, StandInRasterizer& stand_in,
                                      platform::ManualClock& clock, const std::shared_ptr<SvgRequester>& deck,
                                      const std::pair<std::uint64_t, std::string>& slow,
                                      const std::pair<std::uint64_t, std::string>& quick) {
    const int reached = stand_in.calls();
    clock.advance(10s);
    stand_in.let_through(1);
    EXPECT_EQ(arrived(*deck, 1), (std::vector<std::uint64_t>{slow.first}));  // taken back
    ASSERT_TRUE(stand_in.wait_for_calls(reached + 1));  // `quick` is drawn once `slow` is back
    clock.advance(1ms);
    stand_in.let_through(1);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
    EXPECT_EQ(arrived(*deck, 1), (std::vector<std::uint64_t>{quick.first}));

    EXPECT_TRUE(comes_soon(queue, deck, 2, quick.second, 30));
    EXPECT_FALSE(comes_soon(queue, deck, 3, slow.second, 30));
    stand_in.open(true);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
}

// A queue that hands two drawings at once to a drawer that draws one at a time.
struct HandedTwoAtOnce {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<StandInRasterizer> stand_in = std::make_shared<StandInRasterizer>();
    std::shared_ptr<OneAtATime> drawer = std::make_shared<OneAtATime>(stand_in);
    SvgDrawingQueue queue{drawer, clock, 10s, 2};
};

// Has `queue` draw `docs` (in a box no test asks for) and waits for them, each taking no time:
// documents known to draw quickly, which may go behind another drawing.
void drawn_quickly_before(SvgDrawingQueue& queue, StandInRasterizer& stand_in, const std::vector<std::string>& docs) {
    stand_in.open(true);
    const SvgWaitAllowed waiting(10s);
    for (const auto& doc : docs)
        EXPECT_EQ(queue.rasterize(bytes_of(doc), 10, 10, SvgPlacement::fit).outcome, SvgOutcome::drawn);
    stand_in.open(false);
}

TEST(SvgQueue, AHelperIsHandedItsNextDrawingWhileItDrawsOneAndThatDrawingsTimeIsItsOwn) {
    HandedTwoAtOnce w;
    auto& [clock, stand_in, drawer, queue] = w;
    const auto deck = SvgRequester::create();
    drawn_quickly_before(queue, *stand_in, {"cheap"});
    (void)ask(queue, deck, 0, "costly");
    ASSERT_TRUE(stand_in->wait_for_calls(2));  // being drawn
    (void)ask(queue, deck, 1, "cheap");
    ASSERT_TRUE(drawer->wait_for_calls(3));  // at the drawer already, behind it
    draw_to_the_deadline_then_in_1ms(queue, *stand_in, *clock, deck, {0, "costly"}, {1, "cheap"});
}

// Once told an order, waits for two calls and then draws them in that order, whatever order
// the queue's threads called in; other calls as they come.
class InAnOrderOfItsOwn final : public SvgRasterizer {
public:
    explicit InAnOrderOfItsOwn(std::shared_ptr<StandInRasterizer> inner) : inner_(std::move(inner)) {}

    void hold_in_order(std::vector<std::string> order) {
        std::lock_guard lock(mutex_);
        order_ = std::move(order);
        calls_ = 0;
        next_ = 0;
    }

    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override {
        const std::string doc(document.begin(), document.end());
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return next_ >= order_.size() || (calls_ >= 2 && order_[next_] == doc); });
        lock.unlock();
        auto drawing = inner_->rasterize(document, w, h, placement);
        lock.lock();
        ++next_;
        changed_.notify_all();
        return drawing;
    }

private:
    std::shared_ptr<StandInRasterizer> inner_;
    std::vector<std::string> order_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t calls_ = 0;
    std::size_t next_ = 0;
};

TEST(SvgQueue, ADrawingsTimeCountsFromTheLastOtherDrawingBackBeforeItWhateverOrderTheyWereHandedOverIn) {
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto stand_in = std::make_shared<StandInRasterizer>();
    const auto drawer = std::make_shared<InAnOrderOfItsOwn>(stand_in);
    SvgDrawingQueue queue{drawer, clock, 10s, 2};
    const auto deck = SvgRequester::create();
    drawn_quickly_before(queue, *stand_in, {"a", "b"});
    drawer->hold_in_order({"b", "a"});
    (void)ask(queue, deck, 0, "a");
    (void)ask(queue, deck, 1, "b");
    ASSERT_TRUE(stand_in->wait_for_calls(3));  // "b", though "a" was handed over first
    draw_to_the_deadline_then_in_1ms(queue, *stand_in, *clock, deck, {1, "b"}, {0, "a"});
}

TEST(SvgQueue, ADocumentThatRanToTheDeadlineIsNeverHandedOverBehindAnotherDrawing) {
    HandedTwoAtOnce w;
    auto& [clock, stand_in, drawer, queue] = w;
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();
    (void)ask(queue, deck, 0, "slow");
    ASSERT_TRUE(stand_in->wait_for_calls(1));
    clock->advance(10s);  // it runs to the deadline
    stand_in->let_through(1);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));

    drawn_quickly_before(queue, *stand_in, {"first"});
    (void)ask(queue, deck, 1, "first");
    ASSERT_TRUE(stand_in->wait_for_calls(3));  // being drawn
    (void)ask(queue, deck, 2, "slow", 30);  // waits until nothing else is drawn
    EXPECT_FALSE(drawer->wait_for_calls(4, 300ms));
    (void)ask(queue, other, 3, "cheap");  // goes behind "first" (known to draw quickly) at once
    ASSERT_TRUE(drawer->wait_for_calls(4));
    stand_in->open(true);
    ASSERT_TRUE(stand_in->wait_for_drawn(5));
    EXPECT_EQ(stand_in->drawn(), (std::vector<std::string>{"slow", "first", "first", "cheap", "slow"}));
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 0; }));
}

TEST(SvgQueue, TheFinishedTableKeepsADrawingOnlyForRequestersThatLackItAndLetsTheOldestGoFirst) {
    QueueWorld w;
    w.drawer->open(true);
    // A thread that waited has its drawing: nothing is kept for it.
    {
        const SvgWaitAllowed waiting(10s);
        EXPECT_EQ(w.queue.rasterize(bytes_of("preview"), 20, 20, SvgPlacement::fit).outcome, SvgOutcome::drawn);
    }
    EXPECT_EQ(w.queue.kept(), 0U);

    // Kept for the two decks that asked, until each had it.
    const auto one = SvgRequester::create();
    const auto two = SvgRequester::create();
    w.drawer->open(false);  // both ask before it is drawn
    (void)ask(w.queue, one, 0, "shared");
    (void)ask(w.queue, two, 0, "shared");
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0 && w.queue.kept() == 1; }));
    EXPECT_EQ(ask(w.queue, one, 0, "shared"), SvgOutcome::drawn);
    EXPECT_EQ(w.queue.kept(), 1U);
    EXPECT_EQ(ask(w.queue, two, 0, "shared"), SvgOutcome::drawn);
    EXPECT_EQ(w.queue.kept(), 0U);

    // Past the table's size the oldest goes, one at a time.
    const std::size_t more = SvgDrawingQueue::max_kept + 1;
    for (std::size_t k = 0; k < more; ++k) {
        (void)ask(w.queue, one, k, "doc-" + std::to_string(k));
        if (k % 100 == 99) {
            ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
        }
    }
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_EQ(w.queue.kept(), SvgDrawingQueue::max_kept);
    const int drawn = w.drawer->calls();
    EXPECT_EQ(ask(w.queue, one, 1, "doc-1"), SvgOutcome::drawn);
    EXPECT_EQ(ask(w.queue, one, more - 1, "doc-" + std::to_string(more - 1)), SvgOutcome::drawn);
    EXPECT_EQ(ask(w.queue, one, 0, "doc-0"), SvgOutcome::unavailable);  // let go: drawn again
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_EQ(w.drawer->calls(), drawn + 1);
}

TEST(SvgQueue, AFinishedDrawingIsKeptForADeckThatLeftItsPageUntilItLeftTwiceMoreOrWentAway) {
    QueueWorld w;
    w.drawer->open(true);
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();
    auto gone = SvgRequester::create();
    (void)ask(w.queue, deck, 0, "come-back");
    (void)ask(w.queue, deck, 1, "left");
    (void)ask(w.queue, gone, 0, "gone");
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0 && w.queue.kept() == 3; }));
    // The deck turns to another page and back; the other deck is unplugged. What nobody may ask
    // for any more goes when the next drawing is kept.
    deck->leave();
    deck->leave();
    gone.reset();
    (void)ask(w.queue, other, 0, "other-1");
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    EXPECT_EQ(w.queue.kept(), 3U);
    EXPECT_EQ(ask(w.queue, deck, 0, "come-back"), SvgOutcome::drawn);  // not drawn again
    EXPECT_EQ(w.queue.kept(), 2U);
    // Left once more (say a deck of the same model took it, and this one found it in its key
    // cache): nobody asks for it any more.
    deck->leave();
    (void)ask(w.queue, other, 1, "other-2");
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0 && w.queue.kept() == 2; }));
    EXPECT_EQ(w.drawer->calls(), 5);
}

TEST(ShownPictures, WhatAShownPageDrewWithGoesLastAndNoBoundIsPassed) {
    ShownPictures<int> kept(4, 1000);
    const auto picture = share(Image(10, 10, Image::rgba));  // 400 bytes
    const auto deck = SvgRequester::create();
    const auto keep_as_deck = [&](int key) {
        const SvgRequestScope asking(deck, 0);
        kept.keep(key, picture);
    };
    const auto has = [&](int key) { return kept.find(key).has_value(); };
    // The deck's page draws with 0 and 1; other pictures come and go past them.
    keep_as_deck(0);
    kept.keep(1, nullptr);  // no picture, kept as such
    {
        const SvgRequestScope asking(deck, 1);
        EXPECT_EQ(kept.find(1), std::optional<SharedImage>(nullptr));
    }
    for (int key = 2; key < 10; ++key) kept.keep(key, nullptr);
    EXPECT_EQ(kept.size(), 4U);
    EXPECT_TRUE(has(0) && has(1));
    EXPECT_FALSE(has(7));
    // Drawing its page again (or turning to another) the deck still holds them while it draws.
    deck->leave();
    for (int key = 10; key < 14; ++key) kept.keep(key, nullptr);
    EXPECT_TRUE(has(0) && has(1));
    // Left twice since: the least recently used go first, and they are no longer held.
    deck->leave();
    kept.keep(14, nullptr);
    kept.keep(15, nullptr);
    EXPECT_FALSE(has(12));
    EXPECT_TRUE(has(0) && has(1));
    for (int key = 16; key < 20; ++key) kept.keep(key, nullptr);
    EXPECT_FALSE(has(0) || has(1));

    // Held pictures past a bound: the oldest held goes, never the bound. Bytes count as much as
    // the count, and a picture larger than the byte bound isn't kept.
    for (int key = 20; key < 23; ++key) keep_as_deck(key);
    EXPECT_FALSE(has(20));
    EXPECT_TRUE(has(21) && has(22));
    kept.keep(30, share(Image(16, 16, Image::rgba)));
    EXPECT_FALSE(has(30));
    EXPECT_TRUE(has(21) && has(22));
}

TEST(ShownPictures, APictureTwoDecksMadeAtOnceStaysHeldForBoth) {
    ShownPictures<int> kept(2, 1000);
    const auto first = SvgRequester::create();
    const auto second = SvgRequester::create();
    // Both missed it and made it; the second to keep it has it in place of the first's.
    for (const auto& deck : {first, second}) {
        const SvgRequestScope asking(deck, 0);
        kept.keep(0, nullptr);
    }
    // The second deck turned away twice; the first still shows it.
    second->leave();
    second->leave();
    for (int key = 1; key < 4; ++key) kept.keep(key, nullptr);
    EXPECT_TRUE(kept.find(0).has_value());
}

TEST(SvgQueue, APictureFileIsReadOnceAcrossRedrawsUntilItChanges) {
    corvanel::testing::KeyLoadsOnManualClock loads;
    QueueWorld w;
    IconKey icon;
    const auto reads = svg_file_cache().reads();
    for (int redraw = 0; redraw < 3; ++redraw) EXPECT_TRUE(icon.compose().second);  // its drawing is on its way
    w.drawer->open(true);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
    key_picture_cache().clear();  // drawn again from the file, not from the key's cache
    const auto [with, incomplete] = icon.compose();
    EXPECT_FALSE(incomplete);
    EXPECT_TRUE(green_middle(with));
    EXPECT_EQ(svg_file_cache().reads(), reads + 1);

    // A changed file is read again.
    corvanel::testing::write_file(icon.data / "icon.svg", "<svg xmlns='http://www.w3.org/2000/svg' id='new'/>");
    loads.stamps_due();
    (void)icon.compose();
    EXPECT_EQ(svg_file_cache().reads(), reads + 2);
    ASSERT_TRUE(eventually([&] { return w.queue.waiting() == 0; }));
}

}  // namespace
}  // namespace corvanel::render
