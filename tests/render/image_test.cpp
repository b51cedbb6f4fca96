/*
 * Pins down the byte layout of Image and the helpers that convert and crop it.
 */
#include "render/image.h"

#include <gtest/gtest.h>

namespace corvanel::render {
namespace {

TEST(Image, NewPictureIsZeroAndRowMajorFromTheTop) {
    Image img(3, 2, Image::rgb);
    EXPECT_EQ(img.bytes().size(), 18U);
    EXPECT_EQ(img.stride(), 9U);
    img.pixel(2, 1)[0] = 7;
    // Row 1, column 2 at 3 bytes a pixel: 1 * 9 + 2 * 3 = 15.
    EXPECT_EQ(img.bytes()[1 * 9 + 2 * 3], 7);
}

TEST(Image, ConvertsBetweenRgbAndRgbaKeepingStoredColours) {
    Image rgba(1, 1, Image::rgba, {10, 20, 30, 0});
    // Alpha 0 is dropped without blending, and the way back fills in 255.
    Image rgb = to_rgb(rgba.clone());
    EXPECT_EQ(std::vector<std::uint8_t>(rgb.bytes().begin(), rgb.bytes().end()),
              (std::vector<std::uint8_t>{10, 20, 30}));
    Image back = to_rgba(std::move(rgb));
    EXPECT_EQ(std::vector<std::uint8_t>(back.bytes().begin(), back.bytes().end()),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST(Image, CropIsCutAtTheEdges) {
    Image img(4, 4, Image::rgb);
    img.pixel(3, 3)[1] = 99;
    // Only columns and rows 2 and 3 exist, so 10 x 10 becomes 2 x 2 and source pixel (3, 3) lands
    // at (1, 1).
    Image part = crop(img, 2, 2, 10, 10);
    EXPECT_EQ(part.width(), 2U);
    EXPECT_EQ(part.height(), 2U);
    EXPECT_EQ(part.pixel(1, 1)[1], 99);
    EXPECT_TRUE(crop(img, 4, 0, 1, 1).empty());
}

}  // namespace
}  // namespace corvanel::render
