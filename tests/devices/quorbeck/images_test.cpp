#include "devices/quorbeck/images.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "devices/sim/fake_deck.h"

namespace corvanel::devices::quorbeck {
namespace {

using render::Image;
using Bytes = std::vector<std::uint8_t>;

Image numbered(std::uint32_t w, std::uint32_t h) {
    Image image(w, h, Image::rgb);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) image.pixel(x, y)[0] = static_cast<std::uint8_t>(y * w + x);
    return image;
}

std::vector<int> values(const Image& image) {
    std::vector<int> out;
    for (std::uint32_t y = 0; y < image.height(); ++y)
        for (std::uint32_t x = 0; x < image.width(); ++x) out.push_back(image.pixel(x, y)[0]);
    return out;
}

TEST(KeyPictureOrientation, TurnsAndMirrorsMapPixels) {
    // 3 × 2:  0 1 2
    //         3 4 5
    const Image source = numbered(3, 2);
    struct Case {
        unsigned turns;
        Mirroring mirroring;
        std::uint32_t width;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {0, Mirroring::None, 3, {0, 1, 2, 3, 4, 5}}, {1, Mirroring::None, 2, {3, 0, 4, 1, 5, 2}},
        {2, Mirroring::None, 3, {5, 4, 3, 2, 1, 0}}, {3, Mirroring::None, 2, {2, 5, 1, 4, 0, 3}},
        {0, Mirroring::X, 3, {2, 1, 0, 5, 4, 3}},    {0, Mirroring::Y, 3, {3, 4, 5, 0, 1, 2}},
        {0, Mirroring::Both, 3, {5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        const Image out = mirror(turn_clockwise(source, c.turns), c.mirroring);
        EXPECT_EQ(out.width(), c.width) << c.turns;
        EXPECT_EQ(values(out), c.expected) << c.turns << " turns, mirroring " << int(c.mirroring);
    }
}

TEST(ConvertKeyImage, TurnsAndMirrorsInOnePassAsInTwo) {
    // The conversion turns and mirrors in a single pass; on a picture of the format's size
    // (nothing resized) it must give what turning and then mirroring gives, for every pair,
    // on a picture whose sides differ so that row and column steps can't be confused.
    const Image source = numbered(5, 3);
    for (unsigned turns = 0; turns < 4; ++turns) {
        for (const Mirroring mirroring : {Mirroring::None, Mirroring::X, Mirroring::Y, Mirroring::Both}) {
            const KeyPictureFormat format{5, 3, static_cast<std::uint8_t>(turns), mirroring};
            EXPECT_EQ(convert_key_image(format, source.clone()),
                      encode_key_jpeg(mirror(turn_clockwise(source, turns), mirroring)))
                << turns << " turns, mirroring " << int(mirroring);
        }
    }
}

TEST(ConvertKeyImage, RedCornerEndsBottomLeftAfterTurnAndBothMirrors) {
    Image picture(95, 95, Image::rgb);
    picture.pixel(0, 0)[0] = 255;
    // The pieces move the pixel exactly: turn to the top right, x mirror to the top left,
    // y mirror to the bottom left.
    const Image turned = turn_clockwise(picture, 1);
    EXPECT_EQ(turned.pixel(94, 0)[0], 255);
    const Image final_picture = mirror(turned, Mirroring::Both);
    EXPECT_EQ(final_picture.pixel(0, 94)[0], 255);

    auto jpeg = convert_key_image({95, 95, 1, Mirroring::Both}, picture.clone());
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto decoded = corvanel::devices::sim::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_GT(corvanel::devices::sim::pixel_at(*decoded, 0, 94).r, 60);
    EXPECT_LT(corvanel::devices::sim::pixel_at(*decoded, 94, 0).r, 30);
    EXPECT_LT(corvanel::devices::sim::pixel_at(*decoded, 0, 0).r, 30);
}

TEST(ConvertKeyImage, SizesAndShortcuts) {
    // A turned non-square format swaps the sides.
    auto tall = convert_key_image({100, 60, 1, Mirroring::None}, numbered(7, 5));
    ASSERT_TRUE(tall);
    auto decoded = corvanel::devices::sim::decode_jpeg(*tall);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 60u);
    EXPECT_EQ(decoded->height(), 100u);

    // A picture of the target size reaches the encoder untouched.
    const Image exact = numbered(16, 16);
    EXPECT_EQ(convert_key_image({16, 16, 3, Mirroring::Y}, exact.clone()),
              encode_key_jpeg(mirror(turn_clockwise(exact, 3), Mirroring::Y)));

    // Transparent pixels keep their stored colour: nothing is blended.
    Image rgba(8, 8, Image::rgba);
    Image rgb(8, 8, Image::rgb);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            auto* p = rgba.pixel(x, y);
            p[0] = 200, p[1] = static_cast<std::uint8_t>(x * 30), p[2] = 10, p[3] = 0;
            auto* q = rgb.pixel(x, y);
            q[0] = 200, q[1] = static_cast<std::uint8_t>(x * 30), q[2] = 10;
        }
    EXPECT_EQ(convert_key_image({8, 8, 0, Mirroring::None}, std::move(rgba)), encode_key_jpeg(rgb));

    // An empty picture becomes an all-black key.
    auto black = convert_key_image({10, 10, 0, Mirroring::None}, Image());
    ASSERT_TRUE(black);
    EXPECT_LT(corvanel::devices::sim::pixel_at(*corvanel::devices::sim::decode_jpeg(*black), 5, 5).g, 3);
}

TEST(ConvertKeyImage, RefusesSizesItCannotEncodeBeforeAllocating) {
    auto empty = convert_key_image({0, 0, 0, Mirroring::None}, numbered(4, 4));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "a key picture of 0×0 pixels has nothing to encode");
    // Far beyond what could be allocated: refused at once.
    auto huge = convert_key_image({4'000'000'000u, 4'000'000'000u, 0, Mirroring::None}, numbered(4, 4));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "a key picture of 4000000000×4000000000 pixels is beyond the image limits of 1024×1024");
    EXPECT_FALSE(convert_key_image({1025, 8, 0, Mirroring::None}, numbered(4, 4)));
    EXPECT_TRUE(convert_key_image({1024, 8, 0, Mirroring::None}, numbered(4, 4)));
}

// The segments of a JPEG file, marker by marker, up to the start of the scan.
std::vector<std::pair<std::uint8_t, Bytes>> segments(const Bytes& jpeg) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        out.emplace_back(marker, Bytes(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length));
        if (marker == 0xDA) break;
        i += 2 + length;
    }
    return out;
}

TEST(EncodeKeyJpeg, HeaderTablesAndSampling) {
    auto jpeg = encode_key_jpeg(numbered(24, 16));
    ASSERT_TRUE(jpeg);
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ(jpeg->at(jpeg->size() - 2), 0xFF);
    EXPECT_EQ(jpeg->back(), 0xD9);

    const auto parts = segments(*jpeg);
    ASSERT_FALSE(parts.empty());
    // JFIF 1.02, no density units, density 1 : 1, no thumbnail.
    EXPECT_EQ(parts[0].first, 0xE0);
    EXPECT_EQ(parts[0].second, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));

    // The first natural-order row of each table sits at these zigzag places.
    const std::array<std::size_t, 8> first_row = {0, 1, 5, 6, 14, 15, 27, 28};
    std::map<int, Bytes> tables;
    std::vector<int> huffman;
    Bytes frame;
    bool baseline = false;
    for (const auto& [marker, body] : parts) {
        if (marker == 0xDB)
            for (std::size_t at = 0; at + 65 <= body.size(); at += 65)
                tables[body[at]] = Bytes(body.begin() + at + 1, body.begin() + at + 65);
        if (marker == 0xC4)
            for (std::size_t at = 0; at < body.size();) {
                huffman.push_back(body[at]);
                std::size_t count = 0;
                for (int k = 1; k <= 16; ++k) count += body[at + k];
                at += 17 + count;
            }
        if (marker == 0xC0) {
            baseline = true;
            frame = body;
        }
        EXPECT_NE(marker, 0xC2) << "progressive";
    }
    ASSERT_EQ(tables.size(), 2u);
    Bytes luma, chroma;
    for (auto z : first_row) luma.push_back(tables[0][z]), chroma.push_back(tables[1][z]);
    EXPECT_EQ(luma, (Bytes{3, 2, 2, 3, 5, 8, 10, 12}));
    EXPECT_EQ(chroma, (Bytes{3, 4, 5, 9, 20, 20, 20, 20}));
    EXPECT_EQ(huffman, (std::vector<int>{0x00, 0x10, 0x01, 0x11}));

    // 8-bit samples, 16 × 24, three components 1, 2, 3 sampled 1 × 1 on tables 0, 1, 1.
    ASSERT_TRUE(baseline);
    EXPECT_EQ(frame, (Bytes{8, 0, 16, 0, 24, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
}

}  // namespace
}  // namespace corvanel::devices::quorbeck
