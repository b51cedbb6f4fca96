/*
 * Checks font loading, text layout and drawing against small fonts and plain grey pictures whose
 * results can be worked out by hand. Two fonts are loaded on first use and then shared by the
 * tests: one with round metrics for exact numbers, and a real one for threading, kept coverage
 * grids and box limits. Most drawing tests make a grey picture, draw one string and read single
 * pixels or compare whole images. Expected positions follow from the scale f = size / (ascender −
 * descender).
 */
#include "render/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "picture_fixtures.h"
#include "render/codec.h"

namespace corvanel::render {
namespace {

// Made at build time by make_test_font.py; glyph numbers and metrics are described there.
constexpr std::uint16_t notdef = 0, space = 1, glyph_a = 2, glyph_v = 3, block = 4, overlap = 5;

// Turns a failed load into an exception carrying the loader's message, so the test that asked for
// the font fails with a reason instead of dereferencing an empty result.
SharedFont load_or_throw(const char* path) {
    auto loaded = Font::load_file(path);
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
}

SharedFont test_font() {
    // The static is initialised once, even with several threads. If loading throws, it stays
    // uninitialised and the next call tries again.
    static const SharedFont font = load_or_throw(CORVANEL_TEST_FONT);
    return font;
}

SharedFont dejavu() {
    static const SharedFont font = load_or_throw(CORVANEL_DEJAVU_FONT);
    return font;
}

// Equal channels let a test read any one of them to see whether a pixel changed, and a second call
// gives an untouched picture to compare with.
Image grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    Image img(w, h, Image::rgb);
    img.fill(v, v, v);
    return img;
}

TEST(Font, MetricsCharacterMapsAndKerning) {
    // The reference outlives the temporary returned here because the static inside test_font keeps
    // hold of the font.
    const Font& f = *test_font();
    EXPECT_EQ(f.ascender(), 800);
    EXPECT_EQ(f.descender(), -200);
    EXPECT_EQ(f.glyph_index(U'A'), glyph_a);
    EXPECT_EQ(f.glyph_index(U'B'), block);  // only the second Unicode map has it
    EXPECT_EQ(f.glyph_index(U'Z'), notdef);
    EXPECT_EQ(f.advance(glyph_a), 600);
    // The vertical subtable is skipped and the first horizontal one holding the pair wins.
    EXPECT_EQ(f.kerning(glyph_a, glyph_v), -100);
    // Kerning depends on the order of the pair: A then V is listed, V then A is not, and an
    // unlisted pair counts as 0.
    EXPECT_EQ(f.kerning(glyph_v, glyph_a), 0);
    EXPECT_FALSE(f.glyph_box(space));
    const auto box = f.glyph_box(glyph_a);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->xmin, 100);
    EXPECT_EQ(box->ymax, 700);
}

TEST(Font, WhatIsNotAFontIsRefused) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        fixtures::png_of(fixtures::pattern(2, 2)),
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x80},  // a TrueType signature and nothing else
    };
    for (const auto& bytes : cases) EXPECT_FALSE(Font::load(bytes));
    EXPECT_FALSE(Font::load_file("/nonexistent/font.ttf"));
}

TEST(Text, LayoutUsesAdvancesAndKernPairsAtTheSizeRule) {
    // A - D = 1000, so s = 62.5 gives f = 1/16 exactly.
    const TextLine line = layout_text(*test_font(), 62.5F, "AV A");
    ASSERT_EQ(line.placed_glyphs.size(), 4U);
    // Traced with f = 1/16: A advances 600 / 16 = 37.5, and the kern of −100 pulls V back by 6.25
    // to 31.25. V advances another 37.5 to 68.75, the space adds 18.75 to reach 87.5, and the last
    // A ends the line at 125.
    EXPECT_EQ(line.placed_glyphs[0], (PlacedGlyph{glyph_a, 0.0F}));
    EXPECT_EQ(line.placed_glyphs[1], (PlacedGlyph{glyph_v, 37.5F - 6.25F}));
    EXPECT_EQ(line.placed_glyphs[2], (PlacedGlyph{space, 68.75F}));
    EXPECT_EQ(line.placed_glyphs[3], (PlacedGlyph{glyph_a, 68.75F + 18.75F}));
    EXPECT_FLOAT_EQ(line.width, 87.5F + 37.5F);
    // Without the pair the line is wider by f times the kern value.
    EXPECT_FLOAT_EQ(
        layout_text(*test_font(), 62.5F, "A").width * 2 - layout_text(*test_font(), 62.5F, "AV").width,
        6.25F);
}

TEST(Text, EveryCharacterIsLaidOutIncludingControlAndMissingOnes) {
    const TextLine line = layout_text(*test_font(), 62.5F, "\nZ\xff");
    ASSERT_EQ(line.placed_glyphs.size(), 3U);
    for (const auto& g : line.placed_glyphs) EXPECT_EQ(g.glyph, notdef);
    // The missing glyph still takes up room: its advance is 500 units, or 31.25 at this size, for
    // each of the three characters.
    EXPECT_FLOAT_EQ(line.width, 3 * 31.25F);
    const TextLine empty = layout_text(*test_font(), 62.5F, "");
    EXPECT_TRUE(empty.placed_glyphs.empty());
    EXPECT_EQ(empty.width, 0.0F);
}

TEST(Text, ShadowUnderLightColoursOnly) {
    // s = 31.25: f = 1/32, ascent 25, the block glyph is 31.25 square from the ascender line.
    // At (1.75, 2.75) the text covers [1.75, 33) × [2.75, 34); the shadow [2.75, 34) × [3.75, 35).
    struct Case {
        Rgb colour;
        std::uint8_t shadow_only;
    };
    const Case cases[] = {
        {{255, 255, 255}, 79},   // 200 × (1 − 0.6) is just under 80 and is cut down
        {{129, 128, 128}, 79},   // sum 385
        {{128, 128, 128}, 200},  // sum 384: no shadow
        {{10, 20, 30}, 200},
    };
    for (const auto& c : cases) {
        Image picture = grey(40, 40, 200);
        draw_text(picture, *test_font(), 31.25F, "H", 1.75F, 2.75F, c.colour);
        // Column 33 and row 34 lie just past the text's right and bottom edges but inside the
        // shadow, which is offset by one pixel both ways. This pixel and the next one therefore
        // show the shadow alone.
        EXPECT_EQ(picture.pixel(33, 34)[0], c.shadow_only) << int(c.colour.r);
        EXPECT_EQ(picture.pixel(33, 10)[1], c.shadow_only);
        // This pixel lies in both the shadow and the text, so the exact colour also shows that the
        // text goes on top of the shadow.
        EXPECT_EQ(picture.pixel(10, 10)[0], c.colour.r);  // full coverage: exactly the colour
        EXPECT_EQ(picture.pixel(10, 10)[2], c.colour.b);
        EXPECT_EQ(picture.pixel(35, 35)[0], 200);
        EXPECT_EQ(picture.pixel(0, 10)[0], 200);
    }
}

TEST(Text, OverlappingContoursCoverAtMostOnce) {
    Image picture = grey(40, 40, 200);
    // The colour sums to 300, too dark for a shadow, so only text coverage acts on the 200
    // background. Counting an overlap twice would overshoot the colour: 200 + 2 × (100 − 200) = 0.
    draw_text(picture, *test_font(), 31.25F, "X", 0.0F, 0.0F, {100, 100, 100});
    // Inside the second contour and outside it the pixel is the same: no halo.
    EXPECT_EQ(picture.pixel(15, 15)[0], 100);
    EXPECT_EQ(picture.pixel(3, 15)[0], 100);
}

TEST(Text, LineIsCutAtThePictureEdgesPixelByPixel) {
    Image picture = grey(40, 20, 0);
    draw_text(picture, *test_font(), 15.625F, "HHH", 30.0F, 0.0F, {10, 200, 10});
    // The first block spans 30..45.625: its visible part reaches the last column.
    EXPECT_EQ(picture.pixel(39, 5)[1], 200);
    EXPECT_EQ(picture.pixel(29, 5)[1], 0);
    Image left = grey(40, 20, 0);
    draw_text(left, *test_font(), 15.625F, "H", -10.0F, -3.0F, {10, 200, 10});
    EXPECT_EQ(left.pixel(0, 0)[1], 200);
    EXPECT_EQ(left.pixel(4, 5)[1], 200);  // the block ends at 5.625: column 5 is partly covered
    // On black, the green channel is coverage times 200. The block covers 0.625 of column 5, which
    // gives 125.
    EXPECT_EQ(left.pixel(5, 5)[1], 125);
    EXPECT_EQ(left.pixel(6, 5)[1], 0);
    // Far outside: nothing drawn, nothing overflows.
    Image far = grey(10, 10, 0);
    // 1.0e20 does not fit even a 64-bit integer, so converting such a position without a range
    // check would be undefined in C++. The ±1.0e9 case does fit, and the last two calls put NaN in
    // the size and in the y position.
    draw_text(far, *test_font(), 31.25F, "HH", 1.0e20F, -1.0e20F, {255, 255, 255});
    draw_text(far, *test_font(), 31.25F, "HH", -1.0e9F, 1.0e9F, {255, 255, 255});
    draw_text(far, *test_font(), std::nanf(""), "HH", 0.0F, 0.0F, {255, 255, 255});
    draw_text(far, *test_font(), 1.0e30F, "HH", 0.0F, std::nanf(""), {255, 255, 255});
    EXPECT_EQ(far, grey(10, 10, 0));
}

TEST(Text, OneFontDrawsOnSeveralThreadsAtOnce) {
    const Font& font = *dejavu();
    Image expected = grey(95, 30, 20);
    draw_text(expected, font, 20.0F, "Threads 1234", 3.5F, 4.25F, {240, 242, 245});
    std::vector<Image> results;
    // All pictures are added before any thread starts, since the threads hold references into this
    // vector and a later push_back could move its elements.
    for (int i = 0; i < 4; ++i) results.push_back(grey(95, 30, 20));
    std::vector<std::thread> threads;
    for (auto& picture : results) {
        threads.emplace_back([&font, &picture] {
            for (int round = 0; round < 20; ++round) {
                // Without the refill, each round would blend onto the last one, and partly covered
                // edge pixels would drift away from the expected picture.
                picture.fill(20, 20, 20);
                draw_text(picture, font, 20.0F, "Threads 1234", 3.5F, 4.25F, {240, 242, 245});
            }
        });
    }
    // The pictures may be read only after the joins, and destroying a thread that is still
    // joinable would end the program.
    for (auto& t : threads) t.join();
    for (const auto& picture : results) EXPECT_EQ(picture, expected);
}

TEST(Font, KeptCoverageGridsMatchFreshOnesForEveryPlaceAndSize) {
    // A second font object has nothing kept yet: its grids are made afresh.
    const SharedFont fresh = load_or_throw(CORVANEL_DEJAVU_FONT);
    const Font& kept = *dejavu();
    const std::uint16_t g = kept.glyph_index(U'g');
    // The second round repeats the same eight requests, so both fonts have by then already been
    // asked for every grid.
    for (int round = 0; round < 2; ++round) {
        for (const float ox : {10.0F, 10.25F, 10.5F, 11.25F}) {
            for (const std::uint32_t side : {95U, 12U}) {
                const auto a = kept.rasterise(g, 0.02F, ox, 30.0F, side, side);
                const auto b = fresh->rasterise(g, 0.02F, ox, 30.0F, side, side);
                // Both fonts must agree on whether there is a grid at all. Once that holds,
                // testing a alone is enough before either pointer is dereferenced.
                ASSERT_EQ(a != nullptr, b != nullptr);
                if (!a) continue;
                EXPECT_EQ(a->left, b->left);
                EXPECT_EQ(a->top, b->top);
                EXPECT_EQ(a->width, b->width);
                EXPECT_EQ(a->values, b->values) << ox << " " << side;
            }
        }
    }
}

TEST(Text, EmptyTextLeavesThePictureUnchanged) {
    Image picture = grey(10, 10, 50);
    draw_text(picture, *test_font(), 20.0F, "", 0.0F, 0.0F, {255, 255, 255});
    // Spaces advance the line but have no glyph box, so neither the text nor the shadow that white
    // would bring marks the picture.
    draw_text(picture, *test_font(), 20.0F, "   ", 0.0F, 0.0F, {255, 255, 255});
    EXPECT_EQ(picture, grey(10, 10, 50));
}

TEST(Text, PixelBoxRule) {
    const GlyphBox box{100, 0, 500, 700};
    // Font y grows upwards and picture y downwards, so the top comes from ymax and the bottom from
    // ymin. Left and top round down, right and bottom round up, so the box holds every pixel the
    // outline touches, with right and bottom exclusive.
    const PixelBox px = glyph_pixel_box(box, 0.01F, 2.5F, 10.3F);
    EXPECT_EQ(px.left, 3);     // floor(2.5 + 1)
    EXPECT_EQ(px.right, 8);    // ceil(2.5 + 5)
    EXPECT_EQ(px.top, 3);      // floor(10.3 − 7)
    EXPECT_EQ(px.bottom, 11);  // ceil(10.3 − 0)
}

TEST(Text, RealFontDrawsInsideItsGlyphBoxes) {
    const Font& font = *dejavu();
    const float size = 16.15F;
    const float x = 12.3F, y = 40.6F;
    const std::string text = "Volume 42";
    Image picture = grey(95, 95, 20);
    draw_text(picture, font, size, text, x, y, {240, 242, 245});

    // The union of the glyph pixel boxes of both passes.
    const TextLine line = layout_text(font, size, text);
    const float f = size / static_cast<float>(font.ascender() - font.descender());
    const float ascent = static_cast<float>(font.ascender()) * f;
    // The starting values lie outside the 95-pixel picture, so the first box replaces them all.
    std::int64_t l = 1000, t = 1000, r = -1000, b = -1000;
    for (const auto& g : line.placed_glyphs) {
        const auto box = font.glyph_box(g.glyph);
        if (!box) continue;
        // The colour is light enough for a shadow, so each glyph counts twice: at its own place
        // and one pixel right and down.
        for (float d : {0.0F, 1.0F}) {
            const PixelBox px = glyph_pixel_box(*box, f, g.x + (x + d), (y + d) + ascent);
            l = std::min(l, px.left), t = std::min(t, px.top);
            r = std::max(r, px.right), b = std::max(b, px.bottom);
        }
    }
    std::int64_t cl = 1000, ct = 1000, cr = -1000, cb = -1000;
    for (std::uint32_t py = 0; py < 95; ++py) {
        for (std::uint32_t px = 0; px < 95; ++px) {
            // Any change from the background counts as drawn, whether the shadow darkened the
            // pixel or the text lightened it.
            if (picture.pixel(px, py)[0] == 20) continue;
            cl = std::min<std::int64_t>(cl, px), ct = std::min<std::int64_t>(ct, py);
            // Adding 1 makes the right and bottom edges exclusive, to match PixelBox.
            cr = std::max<std::int64_t>(cr, px + 1), cb = std::max<std::int64_t>(cb, py + 1);
        }
    }
    // Drawing must stay inside the union of boxes, yet come within one pixel of each side, as an
    // outermost row or column may be covered too thinly to change a value. If nothing were drawn,
    // cl would still be 1000 and the next check would fail.
    EXPECT_GE(cl, l);
    EXPECT_LE(cl, l + 1);
    EXPECT_GE(ct, t);
    EXPECT_LE(ct, t + 1);
    EXPECT_LE(cr, r);
    EXPECT_GE(cr, r - 1);
    EXPECT_LE(cb, b);
    EXPECT_GE(cb, b - 1);
    EXPECT_GT(line.width, 60.0F);
    EXPECT_LT(line.width, 95.0F);
}

}  // namespace
}  // namespace corvanel::render
