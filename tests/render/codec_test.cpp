/*
 * Encodes small pictures in memory, hands the bytes to the PNG, JPEG, GIF and BMP decoders and
 * checks the resulting Image or the refusal. Lossless pictures must match byte for byte, while
 * JPEG colours may differ by up to 3 per channel. Damaged, mismatched and oversized input must
 * give a failed result, and the two tests for huge sizes also read the error text to prove which
 * check refused. The tests share no state, so they can run in any order.
 */
#include "render/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "picture_fixtures.h"

namespace corvanel::render {
namespace {

using namespace fixtures;

TEST(Codec, ExtensionPicksTheDecoder) {
    // Letter case is ignored, and an unsupported or empty extension gives nullopt instead of a
    // default format.
    const std::pair<const char*, std::optional<RasterFormat>> cases[] = {
        {"png", RasterFormat::png},   {"APNG", RasterFormat::png},  {"jpg", RasterFormat::jpeg},
        {"JPEG", RasterFormat::jpeg}, {"jfif", RasterFormat::jpeg}, {"Gif", RasterFormat::gif},
        {"bmp", RasterFormat::bmp},   {"webp", std::nullopt},       {"tiff", std::nullopt},
        {"ico", std::nullopt},        {"svg", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& [ext, want] : cases) EXPECT_EQ(raster_format_for_extension(ext), want) << ext;
}

TEST(Codec, PngRoundTripsExactly) {
    for (std::uint8_t ch : {Image::rgb, Image::rgba}) {
        const Image src = pattern(7, 5, ch);
        auto back = decode_png(png_of(src));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, src);
    }
}

TEST(Codec, SixteenBitGreyPngIsScaledToEightBitRgb) {
    // Full scale 65535 is 257 × 255, so 0x8080 (32896) divides by 257 to exactly 128. Each grey
    // value is then repeated in all three channels.
    auto img = decode_png(png16_grey_of(3, 1, {0x00FF, 0x8080, 0xFFFF}));
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->channels(), Image::rgb);
    // 0x00FF is 255/65535 of full scale: one step, not cut to 0.
    const std::vector<std::uint8_t> want = {1, 1, 1, 128, 128, 128, 255, 255, 255};
    EXPECT_EQ(std::vector<std::uint8_t>(img->bytes().begin(), img->bytes().end()), want);
}

TEST(Codec, PngTooBigIsRefusedFromItsHeader) {
    // Even at one byte per pixel this claims 10,000,000,000 bytes, far over the default limit.
    // Reading the size still succeeds, because that limit belongs to decoding.
    const auto header = png_header_only(100000, 100000);
    auto size = png_or_jpeg_size(header);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 100000U);
    EXPECT_EQ(size->height, 100000U);
    auto decoded = decode_png(header);
    ASSERT_FALSE(decoded);
    // The wording matters: a picture without pixel data could also fail as incomplete, which would
    // not show that the size was checked first.
    EXPECT_NE(decoded.error().find("more than 536870912 bytes"), std::string::npos) << decoded.error();
    // The same check applies to any limit: 4 × 4 RGBA needs 64 bytes.
    EXPECT_FALSE(decode_png(png_of(pattern(4, 4, Image::rgba)), 63));
    // The limit is inclusive: exactly 64 bytes pass and 63 do not.
    EXPECT_TRUE(decode_png(png_of(pattern(4, 4, Image::rgba)), 64));
    // A palette picture decodes to RGB, or RGBA when it has a tRNS chunk: 4 × 4 needs 48 or
    // 64 bytes, not the 16 of its indices.
    const std::vector<std::uint8_t> indices(16, 1);
    const auto opaque = png_palette_of(4, 4, {0x102030, 0x405060}, indices);
    // All indices are 1, so each pixel takes the second palette entry, 0x405060, and the second
    // alpha, 128.
    const auto clear = png_palette_of(4, 4, {0x102030, 0x405060}, indices, {0, 128});
    EXPECT_FALSE(decode_png(opaque, 47));
    EXPECT_FALSE(decode_png(clear, 63));
    const auto rgb = decode_png(opaque, 48);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->channels(), Image::rgb);
    EXPECT_EQ(rgb->pixel(3, 3)[2], 0x60);
    const auto rgba = decode_png(clear, 64);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->channels(), Image::rgba);
    EXPECT_EQ(rgba->pixel(0, 0)[3], 128);
}

TEST(Codec, JpegDecodesCloseToTheOriginalAndReportsItsSize) {
    Image src(16, 8, Image::rgb);
    // One flat colour keeps the compression loss small enough for a tolerance of 3.
    src.fill(200, 40, 90);
    const auto jpeg = jpeg_of(src);
    auto size = png_or_jpeg_size(jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 16U);
    EXPECT_EQ(size->height, 8U);
    auto back = decode_jpeg(jpeg);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width(), 16U);
    EXPECT_EQ(back->channels(), Image::rgb);
    const auto* p = back->pixel(8, 4);
    EXPECT_NEAR(p[0], 200, 3);
    EXPECT_NEAR(p[1], 40, 3);
    EXPECT_NEAR(p[2], 90, 3);
}

// Interlaced PNG is read pass by pass into the whole picture; a progressive JPEG keeps every
// coefficient while its scans come in, within the decoder's memory bound.
TEST(Codec, InterlacedPngAndProgressiveJpegDecode) {
    for (std::uint8_t ch : {Image::rgb, Image::rgba}) {
        // Neither 11 nor 9 is a multiple of the 8 × 8 interlacing tile, so passes end in partial
        // tiles at the right and bottom edges.
        const Image src = pattern(11, 9, ch);
        auto back = decode_png(png_interlaced_of(src));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, src);
    }
    Image flat(40, 24, Image::rgb);
    flat.fill(200, 40, 90);
    auto back = decode_jpeg(jpeg_of(flat, 95, false, true));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width(), 40U);
    const auto* p = back->pixel(30, 20);
    EXPECT_NEAR(p[0], 200, 3);
    EXPECT_NEAR(p[1], 40, 3);
    EXPECT_NEAR(p[2], 90, 3);
}

TEST(Codec, DamagedOrMismatchedDataIsRefused) {
    auto jpeg = jpeg_of(pattern(64, 64));
    jpeg.resize(jpeg.size() / 2);
    EXPECT_FALSE(decode_jpeg(jpeg));
    auto png = png_of(pattern(64, 64));
    // The decoder is picked by extension alone, so each one must itself refuse content of another
    // format.
    EXPECT_FALSE(decode_jpeg(png));
    EXPECT_FALSE(decode_gif(png));
    EXPECT_FALSE(decode_bmp(png));
    // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the chunk before it.
    png.resize(png.size() - 20);
    EXPECT_FALSE(decode_png(png));
    EXPECT_FALSE(decode_png({}));
    EXPECT_FALSE(decode_jpeg({}));
    EXPECT_FALSE(png_or_jpeg_size(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}));
    // A JPEG start and an APP0 marker, cut inside the two-byte segment length and so before any
    // frame header with a size.
    EXPECT_FALSE(png_or_jpeg_size(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00}));
}

TEST(Codec, GifGivesItsFirstFrameWithTransparency) {
    // The last argument makes index 3 transparent: the fourth pixel comes out with alpha 0, the
    // others with 255.
    const auto gif = gif_of(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0x000000}, {0, 1, 2, 3}, 3);
    auto img = decode_gif(gif);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->channels(), Image::rgba);
    const std::vector<std::uint8_t> want = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(img->bytes().begin(), img->bytes().end()), want);
    auto cut = gif;
    cut.resize(cut.size() - 6);
    EXPECT_FALSE(decode_gif(cut));
}

TEST(Codec, Bmp24RoundTripsAndDamagedBmpIsRefused) {
    const Image src = pattern(5, 3);  // rows of 15 bytes, padded to 16
    auto bmp = bmp24_of(src);
    auto back = decode_bmp(bmp);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, src);
    // The last byte is only row padding, so no pixel is lost, yet the file must still be refused.
    bmp.resize(bmp.size() - 1);
    EXPECT_FALSE(decode_bmp(bmp));
}

TEST(Codec, Bmp32WithAlphaMaskAndTopDownRows) {
    // 2 × 1, V3 header of 56 bytes, top-down, masks R G B A = 00FF0000 0000FF00 000000FF FF000000.
    std::vector<std::uint8_t> b = {'B', 'M', 0, 0, 0, 0,    0,    0,    0,    0, 70, 0,  0, 0, 56, 0, 0,
                                   0,   2,   0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0,  32, 0, 3, 0,  0, 0};
    // The 14-byte file header and the first 40 header bytes end at 54. Four masks of 4 bytes bring
    // that to 70, the pixel offset stated in the file header.
    b.resize(14 + 40, 0);
    for (std::uint32_t m : {0x00FF0000U, 0x0000FF00U, 0x000000FFU, 0xFF000000U}) {
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(m >> s));
    }
    b.insert(b.end(), {30, 20, 10, 128, 3, 2, 1, 0});  // B G R A
    auto img = decode_bmp(b);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->channels(), Image::rgba);
    // The second pixel keeps its colour 1, 2, 3 although its alpha is 0: colours are not
    // multiplied by alpha.
    const std::vector<std::uint8_t> want = {10, 20, 30, 128, 1, 2, 3, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(img->bytes().begin(), img->bytes().end()), want);
}

TEST(Codec, BmpHugeClaimIsRefusedBeforeDecoding) {
    std::vector<std::uint8_t> b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
    for (std::uint32_t v : {100000U, 100000U}) {
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    // One plane at 24 bits per pixel makes the claim about 30,000,000,000 bytes, while the data
    // stops at byte 54, where pixels would begin.
    b.insert(b.end(), {1, 0, 24, 0});
    b.resize(54, 0);
    auto img = decode_bmp(b);
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().find("too big"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::render
