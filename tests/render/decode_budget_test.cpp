// Large pictures are decoded one after another across the threads that decode them.

#include "render/decode_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "picture_fixtures.h"
#include "render/codec.h"
#include "render/picture_file.h"
#include "render/svg_rasterizer.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

void write_png(const std::filesystem::path& file, const Image& picture) {
    const auto png = fixtures::png_of(picture);
    testing::write_file(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// Waits (a few real seconds at most) until `count` calls wait for the budget.
bool wait_for_waiting(const DecodeBudget& budget, std::size_t count) {
    for (int i = 0; i < 1000 && budget.waiting() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return budget.waiting() >= count;
}

TEST(DecodeBudget, BytesAreTakenUpToTheCapacityAndGivenBack) {
    DecodeBudget budget(100);
    auto first = budget.take(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.take(50));
    auto second = budget.take(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.taken(), 100U);
    first.reset();
    EXPECT_EQ(budget.taken(), 40U);
    // More than the whole budget takes all of it: such a decode waits for every other one.
    auto whole = budget.take(1000);
    EXPECT_FALSE(whole);
    second.reset();
    whole = budget.take(1000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bytes(), 100U);
    DecodeBudget::Lease moved = std::move(*whole);
    whole.reset();
    EXPECT_EQ(budget.taken(), 100U);  // still held by the lease it moved to
}

// Two large pictures at once: the second waits for the first, or, where its caller can't
// wait (a deck's key), is left out for now and its deck told once the first is done.
TEST(DecodeBudget, ALargePictureWaitsForTheOneBeingDecoded) {
    testing::TempDir dir;
    // 4,800 × 4,800 RGB: 69 MB decoded, above a large decode; a small file.
    write_png(dir / "large.png", Image(4800, 4800, Image::rgb));
    write_png(dir / "small.png", fixtures::pattern(40, 30));
    DecodeBudget& budget = decode_budget();
    ASSERT_EQ(budget.taken(), 0U);

    // The budget held whole, as by a picture near the decoders' limit being decoded.
    auto under_way = budget.take(max_decoded_bytes);
    ASSERT_TRUE(under_way);
    const auto requester = SvgRequester::create();
    {
        SvgRequestScope scope(requester, 7);
        scope.soon = std::chrono::milliseconds(40);
        const LoadedPicture loaded = load_picture_file(dir / "large.png", 95, 95);
        EXPECT_FALSE(loaded.picture);
        EXPECT_TRUE(loaded.for_now);
        EXPECT_FALSE(scope.comes_soon());
        // A small picture is decoded meanwhile.
        EXPECT_TRUE(load_picture_file(dir / "small.png", 95, 95).picture);
    }
    // A caller that may wait (a command's task) waits for the picture being decoded.
    auto waiting = std::async(std::launch::async, [&] {
        SvgWaitAllowed may_wait(std::chrono::minutes(10));
        return load_picture_file(dir / "large.png", 95, 95);
    });
    ASSERT_TRUE(wait_for_waiting(budget, 1));
    EXPECT_TRUE(requester->take_arrived().empty());

    under_way.reset();  // that decode is done
    {
        const LoadedPicture loaded = waiting.get();
        ASSERT_TRUE(loaded.picture);
        EXPECT_EQ(loaded.picture->width(), 4800U);
        // Its bytes are held while the picture is.
        EXPECT_EQ(budget.taken(), std::uint64_t{4800} * 4800 * 3);
        EXPECT_EQ(loaded.budget.bytes(), budget.taken());
    }
    EXPECT_EQ(budget.taken(), 0U);
    // The deck's key is told to ask again.
    EXPECT_EQ(requester->take_arrived(), std::vector<std::uint64_t>{7});
}

}  // namespace
}  // namespace corvanel::render
