// Damaged inputs of every kind: each decoder and parser must refuse or cope, never crash
// (the test build runs under AddressSanitizer and UndefinedBehaviorSanitizer).

#include <gtest/gtest.h>

#include <string>

#include "picture_fixtures.h"
#include "render/codec.h"
#include "render/font.h"
#include "render/svg/svg.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using fixtures::Bytes;

// Every truncation, and a fixed series of byte changes, of one valid input.
template <typename Fn>
void damage(const Bytes& good, Fn&& use) {
    // The step grows with the input, which keeps the cuts to about 200: below 200 bytes each
    // length is tried, while 1000 bytes are cut at 0, 6, 12 and so on. The empty input is
    // included, the whole one is not.
    for (std::size_t n = 0; n < good.size(); n += 1 + good.size() / 200)
        use(Bytes(good.begin(), good.begin() + n));
    // A constant seed gives the same damage on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525U + 1013904223U;
        // The low bits of such a generator repeat after few steps, so the lowest eight are
        // dropped.
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        Bytes bad = good;
        // Changes one to four bytes, by round: round 0 changes one, round 3 four. The modulo needs
        // a non-empty input.
        for (int k = 0; k < 1 + round % 4; ++k) bad[next() % bad.size()] = static_cast<std::uint8_t>(next());
        use(bad);
    }
}

TEST(Hostile, DamagedPicturesNeverCrashTheDecoders) {
    const Image rgb = fixtures::pattern(9, 7);
    const std::pair<RasterFormat, Bytes> inputs[] = {
        {RasterFormat::png, fixtures::png_of(fixtures::pattern(9, 7, Image::rgba))},
        {RasterFormat::jpeg, fixtures::jpeg_of(rgb)},
        {RasterFormat::gif, fixtures::gif_of(2, 2, {0xFF0000, 0x00FF00}, {0, 1, 1, 0}, 1)},
        {RasterFormat::bmp, fixtures::bmp24_of(rgb)},
    };
    for (const auto& input : inputs) {
        const RasterFormat format = input.first;  // a plain variable: clang 14 can't capture a binding
        damage(input.second, [&](const Bytes& bad) {
            const auto image = decode_raster(format, bad);
            // Damaged bytes may still decode, and that is accepted as long as the pixel buffer has
            // exactly the size its dimensions promise. Widening to size_t first keeps the product
            // from wrapping at 32 bits.
            if (image) {
                EXPECT_EQ(image->bytes().size(),
                          std::size_t{image->width()} * image->height() * image->channels());
            }
            (void)png_or_jpeg_size(bad);
        });
    }
}

TEST(Hostile, DamagedSvgNeverCrashes) {
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20'><defs><linearGradient id='g'>"
        "<stop offset='0' stop-color='red'/></linearGradient></defs><rect width='20' height='20' "
        "fill='url(#g)'/><use href='#g'/><image width='4' height='4' href='data:image/png;base64,"
        "iVBORw0KGgo='/></svg>";
    damage(Bytes(doc.begin(), doc.end()), [](const Bytes& bad) {
        // Each damaged document gets a fresh picture, and what is drawn isn't checked: the test
        // passes if every call returns without a sanitizer report.
        Image picture(20, 20, Image::rgb);
        draw_svg(picture, bad, 20, 20, 0, 0);
    });
}

TEST(Hostile, DamagedFontsNeverCrash) {
    const auto good = [] {
        const std::string text = corvanel::testing::read_file(CORVANEL_TEST_FONT);
        return Bytes(text.begin(), text.end());
    }();
    damage(good, [](const Bytes& bad) {
        auto font = Font::load(bad);
        // Refusing the font is a valid outcome; only fonts that load go on to the glyph calls.
        if (!font) return;
        for (char32_t ch : {U'A', U'V', U'X', U'?'}) {
            // The index comes from the damaged font itself and goes unchecked into the metrics,
            // kerning and outline code, so bad tables are reached there too.
            const auto g = (*font)->glyph_index(ch);
            (void)(*font)->advance(g);
            (void)(*font)->kerning(g, g);
            (void)(*font)->rasterise(g, 0.02F, 1.5F, 10.0F, 20, 20);
        }
    });
}

}  // namespace
}  // namespace corvanel::render
