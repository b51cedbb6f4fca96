// SVG drawings asked for by threads that must not wait: queued, drawn on the queue's own
// thread, kept until asked for, merged when asked for twice, and tried again while the helper is
// away; "unavailable" is carried up to the key picture as a layer left out for now, apart
// from a failed allocation.
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <thread>

#include "platform/base/manual_clock.h"
#include "render/compose.h"
#include "render/picture_cache.h"
#include "render/raster_cache.h"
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

}  // namespace
}  // namespace corvanel::render
