// Blending onto a key picture: worked numbers, cuts at the right and bottom edges, an RGBA
// target's alpha left alone, and the looked-up steps and whole-pixel (SSE2) blend giving the
// channel arithmetic's bytes for every coverage and old value.
#include "render/blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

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

TEST(Blend, ATintedImageBlendsItsColourWithEachPixelsOwnAlpha) {
    // Whatever colour the pixels have, the tint is blended as an image of that colour would be.
    for (const std::uint8_t alpha : {0, 1, 128, 254, 255}) {
        Image tinted(2, 1, Image::rgb, {77, 0, 255, 77, 0, 255});
        Image coloured = tinted.clone();
        draw_tinted_over(tinted, Image(1, 1, Image::rgba, {17, 99, 3, alpha}), 1, 0, {200, 40, 0});
        draw_rgba_over(coloured, one_pixel(200, 40, 0, alpha), 1, 0);
        EXPECT_TRUE(std::equal(tinted.bytes().begin(), tinted.bytes().end(), coloured.bytes().begin())) << int(alpha);
    }
    // An RGB image is opaque throughout, and cut at the edges like any other.
    Image picture(2, 2, Image::rgb);
    draw_tinted_over(picture, Image(3, 3, Image::rgb), 1, 1, {9, 8, 7});
    EXPECT_EQ((std::array{picture.pixel(0, 0)[0], picture.pixel(1, 0)[0], picture.pixel(0, 1)[0]}),
              (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ((std::array{picture.pixel(1, 1)[0], picture.pixel(1, 1)[1], picture.pixel(1, 1)[2]}),
              (std::array<std::uint8_t, 3>{9, 8, 7}));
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

TEST(Blend, LookedUpStepsAndWholePixelsGiveTheChannelArithmeticsBytes) {
    for (const float opacity : {1.0F, 0.6F}) {
        const AlphaSteps steps(opacity);
        for (const auto& colour : {std::array<std::uint8_t, 3>{0, 0, 0}, {255, 255, 255}, {240, 242, 245},
                                  {1, 128, 254}, {61, 214, 140}}) {
            const BlendColour blend(colour[0], colour[1], colour[2]);
            for (unsigned c = 0; c < 256; ++c) {
                const float alpha = opacity * (static_cast<float>(c) / 255.0F);
                for (unsigned old = 0; old < 256; ++old) {
                    std::uint8_t px[3] = {static_cast<std::uint8_t>(old), static_cast<std::uint8_t>(255 - old),
                                          static_cast<std::uint8_t>(old / 2)};
                    std::uint8_t want[3];
                    for (int k = 0; k < 3; ++k) want[k] = blend_channel(colour[k], alpha, px[k]);
                    EXPECT_EQ(blend_step(colour[0], steps, static_cast<std::uint8_t>(c), px[0]), want[0]);
                    blend_pixel(px, blend, steps.alpha[c], steps.rest[c]);
                    ASSERT_TRUE(px[0] == want[0] && px[1] == want[1] && px[2] == want[2])
                        << opacity << " " << c << " " << old;
                }
            }
        }
    }
}

TEST(Blend, RunsOfTransparentPixelsAmongOthersAndTurnedPictures) {
    // Transparent pixels in fours and alone, between opaque and half-covered ones.
    const std::uint8_t alphas[] = {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 128, 0, 0};
    const std::uint32_t n = sizeof alphas;
    Image image(n, 1, Image::rgba);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* p = image.pixel(i, 0);
        p[0] = 200, p[1] = 100, p[2] = 50, p[3] = alphas[i];
    }
    // Upright onto a row, and turned a quarter onto a column: the same pixels either way.
    Image row(n + 2, 1, Image::rgb);
    row.fill(10, 20, 30);
    draw_rgba_over(row, image, 1, 0);
    Image column(1, n + 2, Image::rgb);
    column.fill(10, 20, 30);
    draw_rgba_over(Canvas(column, Orientation{1, false, false}), image, 1, 0);
    for (std::uint32_t i = 0; i < n + 2; ++i) {
        const std::uint8_t* p = row.pixel(i, 0);
        const std::uint8_t want = i == 0 || i == n + 1 || alphas[i - 1] == 0
                                      ? 10
                                      : blend_channel(200, static_cast<float>(alphas[i - 1]) / 255.0F, 10);
        EXPECT_EQ(p[0], want) << i;
        EXPECT_EQ(std::memcmp(column.pixel(0, i), p, 3), 0) << i;
    }
}

}  // namespace
}  // namespace corvanel::render
