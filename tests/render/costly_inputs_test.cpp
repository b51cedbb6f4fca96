// Small crafted pictures must cost what their pixels are worth: a file that claims more than
// it holds is refused before anything is allocated for it, limits count what decoding will
// hold, and a picture of any proportions costs what the box it fills costs.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "allocation_meter.h"
#include "picture_fixtures.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/picture_cache.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using corvanel::testing::AllocationMeter;
using fixtures::Bytes;
constexpr std::size_t MiB = 1024 * 1024;

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A JPEG of 8 × 8 pixels whose frame header claims w × h.
Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h, bool grey) {
    Bytes b = fixtures::jpeg_of(fixtures::pattern(8, 8), 95, grey);
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = static_cast<std::uint8_t>(h >> 8), b[i + 6] = static_cast<std::uint8_t>(h);
            b[i + 7] = static_cast<std::uint8_t>(w >> 8), b[i + 8] = static_cast<std::uint8_t>(w);
            break;
        }
    }
    return b;
}

// A GIF of a sw × sh screen whose first frame claims w × h and whose data ends at once.
Bytes gif_claiming(std::uint16_t w, std::uint16_t h, std::uint16_t sw = 16, std::uint16_t sh = 16) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(sw), static_cast<std::uint8_t>(sw >> 8),
               static_cast<std::uint8_t>(sh), static_cast<std::uint8_t>(sh >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                       static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0, 2, 2, 0x4C, 0x01,
                       0, 0x3B});
    return b;
}

// A GIF whose frame holds one row of w pixels, with the frame and the screen then made to
// claim `h` rows: the data ends after the first row.
Bytes gif_with_one_row_claiming(std::uint16_t w, std::uint16_t h) {
    Bytes b = fixtures::gif_of(w, 1, {0x102030, 0x405060}, std::vector<std::uint8_t>(w, 0), -1);
    const std::size_t table = (b[10] & 0x80) != 0 ? 3U << ((b[10] & 7) + 1) : 0;
    std::size_t at = 13 + table;
    while (at < b.size() && b[at] != 0x2C) at += 2 + b[at + 2] + 2;  // skip an extension of one block
    for (std::size_t field : {std::size_t{8}, at + 7}) {
        b[field] = static_cast<std::uint8_t>(h), b[field + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    return b;
}

TEST(CostlyPictures, ClaimsBeyondTheFileAreRefusedBeforeAllocating) {
    if (!AllocationMeter::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    struct Case {
        const char* what;
        Bytes file;
        RasterFormat format;
    };
    const Case cases[] = {
        {"grey PNG of 10000 x 10000 with no data", fixtures::png_claiming(10000, 10000, 0, "IDAT", 0),
         RasterFormat::png},
        {"PNG text chunk claiming 1 GiB", fixtures::png_claiming(1, 1, 0, "tEXt", 1U << 30), RasterFormat::png},
        {"PNG colour profile claiming 1 GiB", fixtures::png_claiming(1, 1, 0, "iCCP", 1U << 30),
         RasterFormat::png},
        {"grey JPEG claiming 13000 x 13000", jpeg_claiming(13000, 13000, true), RasterFormat::jpeg},
        {"colour JPEG claiming 65000 x 65000", jpeg_claiming(65000, 65000, false), RasterFormat::jpeg},
        {"GIF frame of 20000 x 20000 on a 16 x 16 screen", gif_claiming(20000, 20000), RasterFormat::gif},
        {"GIF frame of 4 x 4 on a 16582 x 5238 screen", gif_claiming(4, 4, 16582, 5238), RasterFormat::gif},
        {"GIF frame covering a 16384 x 8192 screen with one row of data", gif_with_one_row_claiming(16384, 8192),
         RasterFormat::gif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.file.size(), 2048U);
        AllocationMeter meter;
        EXPECT_FALSE(decode_raster(c.format, c.file));
        EXPECT_LT(meter.peak(), 4 * MiB);
    }
}

TEST(CostlyPictures, GreyIsCountedAsTheRgbItDecodesTo) {
    // 4 × 4 grey decodes to 48 bytes of RGB, whatever its samples take in the file.
    const Bytes png = fixtures::png16_grey_of(4, 4, std::vector<std::uint16_t>(16, 0x8000));
    const Bytes jpeg = fixtures::jpeg_of(fixtures::pattern(4, 4), 95, true);
    for (const auto format : {RasterFormat::png, RasterFormat::jpeg}) {
        const Bytes& file = format == RasterFormat::png ? png : jpeg;
        EXPECT_FALSE(decode_raster(format, file, 47));
        const auto decoded = decode_raster(format, file, 48);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->channels(), Image::rgb);
    }
}

TEST(CostlyPictures, ExtremeProportionsCostWhatTheBoxCosts) {
    if (!AllocationMeter::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    corvanel::testing::TempDir data;
    Image tall(1, 1'000'000, Image::rgb);
    tall.fill(200, 30, 30);
    Image wide(1'000'000, 1, Image::rgb);
    wide.fill(200, 30, 30);
    write(data.path() / "tall.png", *encode_png(tall));
    write(data.path() / "wide.png", *encode_png(wide));
    for (const char* name : {"tall.png", "wide.png"}) {
        SCOPED_TRACE(name);
        profiles::Key key;
        key.icon = name;
        AllocationMeter meter;
        const Image picture = compose_key_image(nullptr, data.path(), key, 95, 95, false, {}, {});
        // The decoded picture (3 MB) and the key; never the picture scaled whole.
        EXPECT_LT(meter.peak(), 16 * MiB);
        ASSERT_EQ(picture.width(), 95U);
        EXPECT_EQ(picture.pixel(47, 47)[0], 200);
        // The same file as a page picture of a 5 × 3 deck.
        const auto tile = cached_picture(data.path(), name, 5, 3, 7, 95);
        EXPECT_LT(meter.peak(), 16 * MiB);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->pixel(10, 10)[0], 200);
    }
}

}  // namespace
}  // namespace corvanel::render
