#include "render/resample.h"

#include <gtest/gtest.h>

namespace corvanel::render {
namespace {

Image gradient(std::uint32_t w, std::uint32_t h) {
    Image img(w, h, Image::rgba);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = img.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            p[2] = 128;
            p[3] = 255;
        }
    }
    return img;
}

TEST(Resample, SameSizeIsTakenUnchanged) {
    for (Filter f : {Filter::triangle, Filter::lanczos3}) {
        Image src = gradient(9, 7);
        EXPECT_EQ(resize(src, 9, 7, f), src);
    }
}

TEST(Resample, EmptySourceGivesAllZeroTarget) {
    Image out = resize(Image(0, 5, Image::rgb), 4, 3, Filter::lanczos3);
    EXPECT_EQ(out.width(), 4U);
    EXPECT_EQ(out.height(), 3U);
    for (auto b : out.bytes()) EXPECT_EQ(b, 0);
}

TEST(Resample, FlatColourStaysFlatForBothFilters) {
    for (Filter f : {Filter::triangle, Filter::lanczos3}) {
        for (auto [w, h] : {std::pair{95U, 95U}, {3U, 200U}, {1U, 1U}, {300U, 17U}}) {
            Image src(40, 30, Image::rgb);
            src.fill(200, 13, 77);
            Image out = resize(src, w, h, f);
            ASSERT_EQ(out.width(), w);
            for (std::size_t i = 0; i < out.bytes().size(); i += 3) {
                ASSERT_EQ(out.bytes()[i], 200);
                ASSERT_EQ(out.bytes()[i + 1], 13);
                ASSERT_EQ(out.bytes()[i + 2], 77);
            }
        }
    }
}

TEST(Resample, TriangleHalvingAveragesPairs) {
    // Halving widens the triangle to two input samples each side: weights 1/8, 3/8, 3/8, 1/8
    // around each output centre, clipped and renormalised at the borders.
    Image src(4, 1, Image::rgb, {0, 0, 0, 80, 80, 80, 160, 160, 160, 240, 240, 240});
    Image out = resize(src, 2, 1, Filter::triangle);
    // Output 0: inputs 0..2 with weights 3/7, 3/7, 1/7 -> (0*3 + 80*3 + 160) / 7 = 57.14
    EXPECT_EQ(out.pixel(0, 0)[0], 57);
    // Output 1: inputs 1..3 with weights 1/7, 3/7, 3/7 -> (80 + 480 + 720) / 7 = 182.86
    EXPECT_EQ(out.pixel(1, 0)[0], 183);
}

TEST(Resample, LanczosUpscaleOfAnEdgeRingsButIsClamped) {
    Image src(4, 1, Image::rgb, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255});
    Image out = resize(src, 16, 1, Filter::lanczos3);
    // The lobes undershoot before the edge and overshoot after it; both are clamped.
    EXPECT_EQ(out.pixel(3, 0)[0], 0);
    EXPECT_EQ(out.pixel(11, 0)[0], 255);
    for (std::uint32_t x = 6; x < 10; ++x) EXPECT_LT(out.pixel(x, 0)[0], out.pixel(x + 1, 0)[0]);
}

TEST(Resample, AlphaIsFilteredLikeColour) {
    Image src(2, 1, Image::rgba, {255, 0, 0, 0, 255, 0, 0, 255});
    Image out = resize(src, 1, 1, Filter::triangle);
    EXPECT_EQ(out.pixel(0, 0)[3], 128);  // 127.5 rounds up
}

TEST(Resample, CoverScalesByTheLargerRatioAndCutsTheCentre) {
    // 200 × 100 for a 95 × 95 box: scaled by 0.95 to 190 × 95, columns 47..141 kept.
    Image src(200, 100, Image::rgb);
    for (std::uint32_t y = 0; y < 100; ++y) {
        for (std::uint32_t x = 0; x < 200; ++x) src.pixel(x, y)[0] = x < 50 || x >= 150 ? 255 : 0;
    }
    Image out = resize_to_cover(src, 95, 95, Filter::triangle);
    ASSERT_EQ(out.width(), 95U);
    ASSERT_EQ(out.height(), 95U);
    EXPECT_EQ(out.pixel(47, 47)[0], 0);
    EXPECT_EQ(out.pixel(1, 47)[0], 0);
    EXPECT_EQ(out.pixel(93, 47)[0], 0);
    EXPECT_GT(out.pixel(0, 47)[0], 0);  // the filter reaches just into the cut-off red band
    // A narrow picture for a wide box: scaled by the width, the middle rows kept.
    Image tall = resize_to_cover(Image(10, 40, Image::rgba), 30, 20, Filter::triangle);
    EXPECT_EQ(tall.width(), 30U);
    EXPECT_EQ(tall.height(), 20U);
    EXPECT_EQ(resize_to_cover(Image(0, 0, Image::rgb), 4, 4, Filter::triangle).width(), 4U);
}

}  // namespace
}  // namespace corvanel::render
