#include "render/blend.h"

#include <gtest/gtest.h>

namespace corvanel::render {
namespace {

Image one_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return Image(1, 1, Image::rgba, {r, g, b, a});
}

TEST(Blend, WorkedNumbers) {
    struct Case {
        std::uint8_t old, src, alpha, want;
    };
    const Case cases[] = {
        {77, 200, 0, 77},     // alpha 0 leaves the pixel unchanged
        {77, 200, 255, 200},  // alpha 255 copies the source exactly
        {0, 255, 128, 128},   // 255 over 0 at alpha 128
        {255, 0, 128, 126},   // cut towards zero, not rounded to 127
    };
    for (const auto& c : cases) {
        Image picture(1, 1, Image::rgb);
        picture.fill(c.old, c.old, c.old);
        draw_rgba_over(picture, one_pixel(c.src, c.src, c.src, c.alpha), 0, 0);
        EXPECT_EQ(picture.pixel(0, 0)[0], c.want) << int(c.old) << " " << int(c.src) << " " << int(c.alpha);
        EXPECT_EQ(picture.pixel(0, 0)[2], c.want);
    }
}

TEST(Blend, ImageIsCutAtTheRightAndBottomEdges) {
    Image picture(4, 3, Image::rgb);
    Image image(3, 3, Image::rgba);
    image.fill(255, 255, 255);
    draw_rgba_over(picture, image, 3, 1);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const bool painted = x == 3 && y >= 1;
            EXPECT_EQ(picture.pixel(x, y)[0], painted ? 255 : 0) << x << "," << y;
        }
    }
    // Entirely outside: nothing happens, nothing overflows.
    draw_rgba_over(picture, image, 0xFFFFFFFFU, 0xFFFFFFFFU);
    EXPECT_EQ(picture.pixel(0, 0)[0], 0);
}

TEST(Blend, OnlyColourChannelsOfAnRgbaTargetChange) {
    Image picture(1, 1, Image::rgba, {0, 0, 0, 9});
    draw_rgba_over(picture, one_pixel(255, 255, 255, 255), 0, 0);
    EXPECT_EQ(picture.pixel(0, 0)[0], 255);
    EXPECT_EQ(picture.pixel(0, 0)[3], 9);
}

}  // namespace
}  // namespace corvanel::render
