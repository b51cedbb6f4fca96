/*
 * Feeds small SVG documents, built as strings, to the parser and the drawing calls, then checks
 * which documents are taken and which pixels come out. bytes_of, svg, base64 and embedded make the
 * input; expect_verdicts and expect_pixel hold the repeated checks. Tests of refusal mostly call
 * parse_svg alone, while tests of drawing go through draw_svg, render_svg_cover or render_svg_fit.
 * Many refusals turn on one memory budget: a picture of 8192 × 8192 fills half of it, so two
 * places are taken and a third is refused. The PictureFile tests cover icons loaded from disk,
 * where name, kind of file and size decide.
 */
#include "render/svg/svg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <string>

#include "allocation_meter.h"
#include "picture_fixtures.h"
#include "render/blend.h"
#include "render/picture_file.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// The span points into the string and owns nothing, so the string must outlive its use. A
// temporary passed straight into a call is fine, because it lives until the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Attribute values here are in single quotes, so a body can use double quotes inside them, as in
// url("#p"). The xlink prefix is declared on the root because many bodies use xlink:href, which
// would not be well-formed without it.
std::string svg(const std::string& attrs, const std::string& body) {
    return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' " + attrs +
           ">" + body + "</svg>";
}

// 200 × 100: red 0..50, green 50..150, blue 150..200.
const std::string three_bands = svg("width='200' height='100'",
                                    "<rect x='0' y='0' width='50' height='100' fill='#ff0000'/>"
                                    "<rect x='50' y='0' width='100' height='100' fill='#00ff00'/>"
                                    "<rect x='150' y='0' width='50' height='100' fill='#0000ff'/>");

// Takes three bytes at a time and writes four characters; a short last group is padded with '='.
// For example 'G','I','F','8' gives R0lG for the first three bytes and OA== for the single one
// left. Empty input gives an empty string.
std::string base64(const std::vector<std::uint8_t>& b) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        // Packs the group into 24 bits, first byte highest. Bytes past the end count as zero, and
        // the size checks keep the last group from reading beyond the vector.
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) |
                                (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        out += t[(n >> 18) & 63];
        out += t[(n >> 12) & 63];
        // With one byte in the group both last characters are '='; with two bytes just the fourth
        // is.
        out += i + 1 < b.size() ? t[(n >> 6) & 63] : '=';
        out += i + 2 < b.size() ? t[n & 63] : '=';
    }
    return out;
}

// The type goes into the data URL as given. An empty type leaves "data:;base64,", which
// RefusedDocuments uses to embed data that names no media type.
std::string embedded(const std::string& type, const std::vector<std::uint8_t>& data) {
    return "<image width='10' height='10' xlink:href='data:" + type + ";base64," + base64(data) + "'/>";
}

// A document body and whether a 10 × 10 document holding it is taken.
struct Verdict {
    // Printed when the check fails, since the body alone may hold a long base64 text.
    const char* what;
    std::string body;
    bool accepted;
};

// Uses EXPECT rather than ASSERT, so one wrong verdict does not hide those after it in the table.
void expect_verdicts(std::span<const Verdict> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse_svg(bytes_of(svg("width='10' height='10'", c.body))).has_value(), c.accepted) << c.what;
    }
}

// Compares all channels of the pixel, so want needs as many entries as the image has channels:
// three for rgb, four for rgba. A list of another length fails even when the colours agree.
void expect_pixel(const Image& img, std::uint32_t x, std::uint32_t y, std::vector<std::uint8_t> want) {
    const auto* p = img.pixel(x, y);
    std::vector<std::uint8_t> got(p, p + img.channels());
    EXPECT_EQ(got, want) << "at " << x << "," << y;
}

// The colour is scaled by 255 / alpha and rounded: 64 × 255 / 128 = 127.5 gives 128, and 127 × 255
// / 128 = 253.008 gives 253. Alpha 0 has no defined quotient and yields 0. A colour larger than
// its alpha, such as 255 over 1, would come to 65,025 and is held at 255.
TEST(Svg, UnpremultiplyWorkedNumbers) {
    EXPECT_EQ(unpremultiply(64, 128), 128);
    EXPECT_EQ(unpremultiply(127, 128), 253);
    EXPECT_EQ(unpremultiply(200, 255), 200);
    EXPECT_EQ(unpremultiply(200, 0), 0);
    EXPECT_EQ(unpremultiply(255, 1), 255);  // clamped
}

// Cover takes the larger of the two ratios, here 95 / 100 rather than 95 / 200, so that the box is
// filled and the longer side overflows. The green band then runs from 47.5 to 142.5 before the
// shift and from 0 to 95 after it. An offset wrong by even half a pixel would blend red or blue
// into an edge column, which is why the whole box is compared exactly.
TEST(Svg, CoverCentresAndCutsTheOverflowEqually) {
    // s = 0.95: the drawing is 190 × 95 shifted 47.5 to the left, so exactly the green band
    // fills the box.
    auto img = render_svg_cover(bytes_of(three_bands), 95, 95);
    // The asserts guard the pixel loops: without an image, or with another width, reading the
    // pixels below would be invalid.
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width(), 95U);
    for (std::uint32_t y = 0; y < 95; ++y) {
        for (std::uint32_t x = 0; x < 95; ++x) {
            const auto* p = img->pixel(x, y);
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0, 255, 0, 255}))
                << x << "," << y;
        }
    }
}

// Fit takes the smaller ratio, 95 / 200, so the whole drawing is kept. The bands then meet at x =
// 23.75 and x = 71.25 inside the box, and the samples at 5, 47 and 90 lie well within red, green
// and blue.
TEST(Svg, FitSitsAtTheTopLeftAndLeavesTheRestUnchanged) {
    // s = 0.475: the drawing is 95 × 47.5 at the top of the box.
    Image picture(100, 100, Image::rgb);
    // A grey that no band contains, so a pixel the drawing left alone can be told from one it
    // painted black.
    picture.fill(9, 9, 9);
    draw_svg(picture, bytes_of(three_bands), 95, 95, 2, 3);
    // Coordinates are written as box origin plus position in the box; the origin (2, 3) differs in
    // x and y so that swapped offsets would show.
    expect_pixel(picture, 2 + 5, 3 + 10, {255, 0, 0});
    expect_pixel(picture, 2 + 47, 3 + 10, {0, 255, 0});
    expect_pixel(picture, 2 + 90, 3 + 46, {0, 0, 255});
    // Row 48 is still inside the 95 × 95 box but below the drawing, which ends at 47.5. The box
    // must keep what was there rather than be cleared.
    expect_pixel(picture, 2 + 47, 3 + 48, {9, 9, 9});
    // The box covers rows 3 to 97 and starts at column 2, so this point and the next lie outside
    // it altogether.
    expect_pixel(picture, 2 + 47, 99, {9, 9, 9});
    expect_pixel(picture, 1, 10, {9, 9, 9});
    // Row 47 of the box is half covered.
    EXPECT_GT(picture.pixel(2 + 47, 3 + 47)[1], 100);
    // Half of green 255 over half of grey 9 is about 132; the bounds 100 and 160 leave room for
    // the rasteriser's own rounding of coverage.
    EXPECT_LT(picture.pixel(2 + 47, 3 + 47)[1], 160);
}

// For a square document in a square box, fit and cover come to the same scale, 43 / 24, with
// nothing to centre or cut. The direct route and the route over a separate canvas must then agree
// to the last byte, which also checks that draw_rgba_over blends the soft edge of the circle as
// draw_svg does.
TEST(Svg, SquareDocumentGivesTheSameCanvasOnBothRoutes) {
    const std::string doc = svg("viewBox='0 0 24 24'", "<circle cx='12' cy='12' r='9' fill='#f0f2f5'/>");
    Image via_draw(43, 43, Image::rgb);
    draw_svg(via_draw, bytes_of(doc), 43, 43, 0, 0);
    Image via_cover(43, 43, Image::rgb);
    auto canvas = render_svg_cover(bytes_of(doc), 43, 43);
    ASSERT_TRUE(canvas);
    draw_rgba_over(via_cover, *canvas, 0, 0);
    EXPECT_EQ(via_draw, via_cover);
    expect_pixel(via_draw, 21, 21, {0xf0, 0xf2, 0xf5});
    // The circle's radius is 9 × 43 / 24, about 16 pixels, so the corner lies outside it and keeps
    // the black of a new image.
    expect_pixel(via_draw, 1, 1, {0, 0, 0});
}

// Covers how a size is found when width, height or view box is missing. The sizes are read after
// the temporary source string is gone, so the parsed document must not depend on those bytes for
// them.
TEST(Svg, DocumentSizeRules) {
    auto named = parse_svg(bytes_of(svg("width='2in' height='48'", "")));
    ASSERT_TRUE(named);
    EXPECT_FLOAT_EQ(named->width(), 192.0F);  // 96 dots per inch
    EXPECT_FLOAT_EQ(named->height(), 48.0F);
    // With neither width nor height, the view box gives the size in its own units.
    auto viewbox = parse_svg(bytes_of(svg("viewBox='0 0 24 12'", "")));
    ASSERT_TRUE(viewbox);
    EXPECT_FLOAT_EQ(viewbox->width(), 24.0F);
    // Height follows as 50 × 40 / 100 = 20.
    auto half = parse_svg(bytes_of(svg("width='50' viewBox='0 0 100 40'", "")));
    ASSERT_TRUE(half);
    EXPECT_FLOAT_EQ(half->width(), 50.0F);  // the view box's proportions give the height
    EXPECT_FLOAT_EQ(half->height(), 20.0F);
    // A percentage has no outer box to refer to, so 50% gives 100, the same as a missing width,
    // and not 50. The height beside it is still taken as written.
    auto relative = parse_svg(bytes_of(svg("width='50%' height='30'", "")));
    ASSERT_TRUE(relative);
    EXPECT_FLOAT_EQ(relative->width(), 100.0F);
    EXPECT_FLOAT_EQ(relative->height(), 30.0F);
    auto unnamed = parse_svg(bytes_of(svg("", "")));
    ASSERT_TRUE(unnamed);
    EXPECT_FLOAT_EQ(unnamed->width(), 100.0F);
    EXPECT_FLOAT_EQ(unnamed->height(), 100.0F);
}

// One sample for each ground of refusal: encoding, XML, root element, size and embedded data. A
// picture that cannot be used refuses the whole document instead of being left out of it.
TEST(Svg, RefusedDocuments) {
    // Just the two bytes that open a gzip stream, in front of otherwise good text.
    const std::string gzip = std::string("\x1f\x8b", 2) + three_bands;
    std::string latin1 = three_bands;
    // The closing tag "</svg>" has 6 characters, so the element lands just before it. The byte
    // 0xE9 is a letter in Latin-1, but in UTF-8 it opens a sequence of three bytes, and the '<'
    // after it cannot continue one.
    latin1.insert(latin1.size() - 6, "<desc>\xe9</desc>");
    const std::string cases[] = {
        gzip,
        latin1,
        "",
        "not xml at all",
        "<html xmlns='http://www.w3.org/1999/xhtml'/>",
        "<svg width='10' height='10'/>",  // no SVG namespace
        svg("width='0' height='10'", ""),
        svg("width='10' height='10'", embedded("image/gif", {'G', 'I', 'F', '8', '9', 'a'})),
        svg("width='10' height='10'", embedded("", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'})),
        svg("width='10' height='10'", embedded("image/png", {0x89, 'P', 'N', 'G'})),  // no header
    };
    // The message is cut at 80 characters, enough to tell the cases apart without printing a whole
    // document.
    for (const auto& doc : cases) EXPECT_FALSE(parse_svg(bytes_of(doc))) << doc.substr(0, 80);
}

TEST(Svg, EmbeddedPictureBudget) {
    // At four bytes a pixel, 8192 × 8192 comes to 268,435,456 bytes, so the budget is 536,870,912.
    // The 10 × 10 size at which the picture is placed plays no part: its own dimensions count.
    const auto big = embedded("image/png", fixtures::png_header_only(8192, 8192));
    // Two pictures of 268,435,456 bytes use the budget up exactly; a third is over it.
    EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", big + big))));
    // A document exactly at the budget is taken, so the comparison must allow equality; this case
    // is the first step beyond it.
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", big + big + big))));
    // Nested documents share the budget, and their own refusals refuse the whole.
    const std::string nested_doc = svg("width='10' height='10'", big + big);
    // embedded takes bytes, not text, so the document is copied into a vector before it is
    // encoded.
    const std::vector<std::uint8_t> nested(nested_doc.begin(), nested_doc.end());
    EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", embedded("image/svg+xml", nested)))));
    // One picture outside and two inside make three. If the nested document started with a budget
    // of its own, this would pass.
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", big + embedded("image/svg+xml", nested)))));
    // The GIF sits one level down, within a document that is otherwise fine, so the refusal has to
    // travel outwards through the nested parse.
    const std::string with_gif = svg("width='5' height='5'", embedded("image/gif", {'G', 'I', 'F', '8'}));
    EXPECT_FALSE(parse_svg(bytes_of(
        svg("width='10' height='10'",
            embedded("image/svg+xml", std::vector<std::uint8_t>(with_gif.begin(), with_gif.end()))))));
}

// Cost is counted by place drawn, not by definition. The cases go through the ways one definition
// gets drawn repeatedly: use, chains of use, paints, clip paths and masks, and inheritance. Two
// places fill the budget and three exceed it.
TEST(Svg, RepeatedPictureCostsAtEveryPlace) {
    const auto big = embedded("image/png", fixtures::png_header_only(8192, 8192));
    // The group is drawn just where a use names it, since content of defs is not drawn by itself.
    const std::string defs = "<defs><g id='pic'>" + big + "</g></defs>";
    // What is only defined costs nothing of its own: two uses fill the budget exactly.
    EXPECT_TRUE(parse_svg(
        bytes_of(svg("width='10' height='10'", defs + "<use href='#pic'/><use xlink:href='#pic'/>"))));
    EXPECT_FALSE(parse_svg(bytes_of(svg(
        "width='10' height='10'", defs + "<use href='#pic'/><use xlink:href='#pic'/><use href='#pic'/>"))));
    // A use of a use repeats the picture too; a use of itself ends without hanging.
    EXPECT_FALSE(parse_svg(
        bytes_of(svg("width='10' height='10'",
                     defs + "<use id='again' href='#pic'/><use href='#again'/><use href='#pic'/>"))));
    // Uses that lead back to themselves refuse the document, however few: the rasteriser
    // follows such cycles over and over before it gives up. A paint that leads back to its
    // pattern draws nothing, and costs nothing.
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", "<use id='me' href='#me'/>"))));
    // A cycle over two groups, a to b and back to a, entered by the last use. It holds no picture,
    // so the refusal comes from the cycle and not from the budget.
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", "<defs><g id='a'><use href='#b'/></g><g id='b'>"
                                                                  "<rect/><use href='#a'/></g></defs><use href='#a'/>"))));
    // The rectangle inside pattern q is filled with q itself. Cycles through a paint have to be
    // told from cycles through use, or this harmless document would be refused.
    EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", "<defs><pattern id='q'><rect fill='url(#q)'/>"
                                                                 "</pattern></defs><rect fill='url(#q)'/>"))));
    // A clip path, mask or pattern is drawn again for every element that names it.
    for (const std::string kind : {"clipPath", "mask", "pattern"}) {
        // The picture is inside the shared element, so a reference to #p costs one whole picture.
        const std::string shared = "<defs><" + kind + " id='p'>" + big + "</" + kind + "></defs>";
        // The three kinds also use three spellings of the reference: bare, in double quotes, and
        // in a style attribute with spaces inside the brackets. All must be recognised as naming
        // p.
        const std::string by = kind == "clipPath" ? "clip-path='url(#p)'"
                               : kind == "mask"   ? "mask='url(\"#p\")'"
                                                  : "style='stroke: none; fill: url( #p )'";
        const std::string once = "<rect width='5' height='5' " + by + "/>";
        // Here p is defined twice and used twice, and still fits. A reference therefore costs one
        // definition; counting both would come to four pictures.
        EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", shared + shared + once + once))))
            << kind;
        EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", shared + once + once + once)))) << kind;
    }
    // Ten uses of ten uses of ... sixteen levels deep: refused, and quickly.
    std::string levels = "<g id='l0'><rect width='1' height='1'/></g>";
    // The text holds only 160 uses, yet the top level stands for 10 to the power 16 drawings of
    // one rectangle. Visiting them one by one would never end in practice, and as there is no
    // picture, the refusal must come from the number of repetitions alone.
    for (int i = 1; i <= 16; ++i) {
        levels += "<g id='l" + std::to_string(i) + "'>";
        for (int k = 0; k < 10; ++k) levels += "<use href='#l" + std::to_string(i - 1) + "'/>";
        levels += "</g>";
    }
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10'", levels))));
    // Pictures at the end of a long chain of uses cost like any others, however deep.
    const auto chain = [&](int depth, int pictures) {
        // Builds groups c0 to c<depth>, where c0 holds the pictures and the others use the one
        // before. A single use outside defs draws the last, so the cost is exactly the number of
        // pictures whatever the depth.
        std::string body = "<defs><g id='c0'>";
        for (int i = 0; i < pictures; ++i) body += big;
        body += "</g>";
        for (int i = 1; i <= depth; ++i) {
            body += "<g id='c" + std::to_string(i) + "'><use href='#c" + std::to_string(i - 1) + "'/></g>";
        }
        return svg("width='10' height='10'", body + "</defs><use href='#c" + std::to_string(depth) + "'/>");
    };
    // A fill or stroke is drawn again for every element that inherits it; a clip path,
    // mask or filter belongs to its element alone.
    const std::string picture_paint = "<defs><pattern id='p' width='1' height='1'>" + big + "</pattern></defs>";
    // Groups count as well as shapes. The first case is g and one rect, two places, and fits; a
    // stroke on g, g and rect makes three and is refused although there is just one shape. A rule
    // for g counts the group and the children that inherit from it. In the last case the clip path
    // and the mask stay with the group, which makes two, however many rectangles it holds.
    const std::pair<std::string, bool> inherited[] = {
        {"<g fill='url(#p)'><rect/></g>", true},
        {"<g fill='url(#p)'><rect/><rect/><rect/></g>", false},
        {"<g style='stroke: url(#p)'><g><rect/></g></g>", false},
        {"<style>g { fill: url(#p) }</style><g><rect/><rect/></g>", false},
        {"<defs><g id='two'><rect/><rect/></g></defs><use href='#two' fill='url(#p)'/>", false},
        {"<g clip-path='url(#p)' mask='url(#p)'><rect/><rect/><rect/></g>", true},
    };
    for (const auto& [body, accepted] : inherited) {
        EXPECT_EQ(parse_svg(bytes_of(svg("width='10' height='10'", picture_paint + body))).has_value(), accepted)
            << body;
    }
    EXPECT_TRUE(parse_svg(bytes_of(chain(10, 2))));
    // Three pictures are refused at depth 10 and at depth 20 alike: a long chain must not make the
    // count stop early and miss what lies at its end.
    EXPECT_FALSE(parse_svg(bytes_of(chain(10, 3))));
    EXPECT_FALSE(parse_svg(bytes_of(chain(20, 3))));
}

TEST(Svg, AnEmbeddedDocumentIsParsedOnceHoweverOftenItIsUsed) {
    // Without that allocator there is nothing to measure, so the test is skipped and not reported
    // as passed.
    if (!corvanel::testing::AllocationMeter::available()) GTEST_SKIP() << "needs the sanitizer's allocator";
    // An embedded document of 300 shapes, reached 10,000 times through four levels of uses.
    std::string shapes;
    // The x values run through 0 to 9 so that the shapes stay within the 10 × 10 document.
    for (int i = 0; i < 300; ++i) shapes += "<rect x='" + std::to_string(i % 10) + "' width='1' height='1'/>";
    const std::string inner = svg("width='10' height='10'", shapes);
    std::string body = "<defs><g id='l0'>" + embedded("image/svg+xml", {inner.begin(), inner.end()}) + "</g>";
    // Each level uses the one below ten times, so l4 reaches the embedded document 10 × 10 × 10 ×
    // 10 = 10,000 times. Its single use after defs starts the drawing.
    for (int level = 1; level <= 4; ++level) {
        body += "<g id='l" + std::to_string(level) + "'>";
        for (int k = 0; k < 10; ++k) body += "<use href='#l" + std::to_string(level - 1) + "'/>";
        body += "</g>";
    }
    body += "</defs><use href='#l4'/>";
    // Set up after the document text is built, so that the measurement is about the parse.
    corvanel::testing::AllocationMeter meter;
    EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", body))));
    // One parse of the embedded document allocates some hundred kilobytes; ten thousand
    // would allocate gigabytes.
    EXPECT_LT(meter.total(), 64U << 20) << meter.total();
}

// A reference that the check overlooks but the rasteriser follows would be drawn without being
// counted. The cases therefore try different attributes, namespaces, spellings and style rules,
// with near neighbours that must still be accepted.
TEST(Svg, EveryReferenceTheRasteriserFollowsIsChecked) {
    const auto big = embedded("image/png", fixtures::png_header_only(8192, 8192));
    const auto gif = "data:image/gif;base64," + base64({'G', 'I', 'F', '8', '9', 'a'});
    // Small enough, at 2 × 2, that it hardly touches the budget; in the cases that use it the GIF
    // is the one reason for refusal.
    const auto png = "data:image/png;base64," + base64(fixtures::png_header_only(2, 2));
    // Pattern p and marker m each hold a picture of half the budget, gradient g holds none. As
    // definitions they cost nothing, so a case pays just for its own references.
    const std::string pattern = "<defs><pattern id='p' width='1' height='1'>" + big + "</pattern>" +
                                "<linearGradient id='g'><stop offset='0' stop-color='red'/></linearGradient>" +
                                "<marker id='m'>" + big + "</marker></defs>";
    // Most of the refusals by budget come to exactly three places. A use with both href and
    // xlink:href counts for each of them, so with a second use it makes three. The filter case is
    // two filtered rectangles plus one use; the pattern case is q twice plus p once. marker-mid
    // counts although a path of two points has no middle vertex: naming is what costs. In the
    // escaped cases \75 stands for u and \69 for i, and &#9; is a tab, so text that is compared
    // without decoding would miss them.
    const Verdict cases[] = {
        // Both forms of href: a refused picture in either refuses the document.
        {"GIF in plain href beside a PNG in xlink:href",
         "<image width='1' height='1' xlink:href='" + png + "' href='" + gif + "'/>", false},
        {"GIF in xlink:href beside a PNG in plain href",
         "<image width='1' height='1' href='" + png + "' xlink:href='" + gif + "'/>", false},
        {"uses through both forms", "<defs><g id='pic'>" + big + "</g></defs>" +
                                        "<use href='#pic' xlink:href='#pic'/><use href='#pic'/>", false},
        // Inside a document, an element without a namespace is an SVG element to the rasteriser.
        {"uses without a namespace", "<defs><g id='pic'>" + big + "</g></defs>" +
                                         "<use xmlns='' href='#pic'/><use xmlns='' href='#pic'/><use href='#pic'/>",
         false},
        // A filter's image and a pattern that takes another's content draw what they name.
        {"filter image of a picture, three times",
         "<defs><g id='pic'>" + big + "</g><filter id='f'><feImage href='#pic'/></filter></defs>" +
             "<rect width='1' height='1' filter='url(#f)'/>" + "<rect width='1' height='1' filter='url(#f)'/>" +
             "<use href='#pic'/>",
         false},
        {"pattern taking a picture pattern's content, three times",
         pattern + "<defs><pattern id='q' href='#p'/></defs>" + "<rect width='1' height='1' fill='url(#q)'/>" +
             "<rect width='1' height='1' fill='url(#q)'/>" + "<rect width='1' height='1' fill='url(#p)'/>",
         false},
        {"pattern taking a picture pattern's content, twice",
         pattern + "<defs><pattern id='q' href='#p'/></defs>" + "<rect width='1' height='1' fill='url(#q)'/>" +
             "<rect width='1' height='1' fill='url(#q)'/>",
         true},
        // url() in any attribute costs at every use: markers as much as patterns.
        {"marker used twice", pattern + "<path d='M0 0L1 1' marker-start='url(#m)' marker-end='url(#m)'/>",
         true},
        {"marker used three times",
         pattern + "<path d='M0 0L1 1' marker-start='url(#m)' marker-mid='url(#m)' marker-end='url(#m)'/>",
         false},
        // A style rule's pictures cost at every element it may reach.
        {"style rule naming a gradient", pattern + "<style>rect { fill: url(#g) }</style><rect/>", true},
        {"style rule naming a picture pattern, three places",
         pattern + "<style>rect { fill: url('#p') }</style><rect/><rect/><rect/>", false},
        {"style rule in CDATA, three places",
         pattern + "<style><![CDATA[ .a { stroke: url(#p) } ]]></style><g class='a'><rect class='a'/></g><use "
                   "class='a'/>",
         false},
        {"imported style sheet", "<style>@import url(other.css);</style>", false},
        // A data URL in url() would be loaded as a document of its own.
        {"data URL in an attribute", "<rect width='1' height='1' fill='url(data:image/svg+xml,x#a)'/>", false},
        {"data URL in a style rule", "<style>rect { mask: url(\"data:image/svg+xml,x#a\") }</style>", false},
        // The CSS parser reads url in any letter case and with escapes, and the URL parser
        // drops tabs and line ends anywhere.
        {"data URL in capitals", "<rect width='1' height='1' fill='URL(data:image/svg+xml,x#a)'/>", false},
        {"data URL behind an escape", "<rect width='1' height='1' fill='\\75 rl(data:image/svg+xml,x#a)'/>",
         false},
        {"data URL broken by a tab",
         "<rect width='1' height='1' fill='url(&quot;da&#9;ta:image/svg+xml,x#a&quot;)'/>", false},
        {"data URL beside a font rule",
         "<style>@font-face { src: url(x.woff) } rect { fill: url(data:image/svg+xml,x#a) }</style>", false},
        {"import in capitals", "<style>@IMPORT 'data:text/css,rect{fill:red}';</style>", false},
        {"import behind an escape", "<style>@\\69 mport 'data:text/css,rect{fill:red}';</style>", false},
        // Gradient names from rules, whatever their case, cost nothing.
        {"gradient from a style rule in capitals", pattern + "<style>RECT{FILL:URL(#g)}</style><rect/><rect/>",
         true},
    };
    expect_verdicts(cases);
    // Elements inside a style element go with the sheet's rewriting, and nothing names them.
    EXPECT_TRUE(parse_svg(bytes_of(svg("width='10' height='10'", pattern +
                                                                 "<style><g id='in'><rect/></g>rect{}</style>"
                                                                 "<use href='#in'/><rect fill='url(#in)'/>"))));
    // The document element's own attributes are read too.
    EXPECT_FALSE(parse_svg(bytes_of(svg("width='10' height='10' fill='url(data:image/svg+xml,x#a)'", "<rect/>"))));
}

// Documents as icon packs, drawing programs and exporters write them: each must draw.
TEST(Svg, CommonDocumentsDraw) {
    // A single colour, so that scaling the picture up to 20 × 20 cannot change what the centre
    // shows.
    Image red(8, 8, Image::rgb);
    red.fill(255, 0, 0);
    const std::string png = "data:image/png;base64," + base64(fixtures::png_of(red));
    const std::string jpeg = "data:image/jpeg;base64," + base64(fixtures::jpeg_of(red));
    // Both stops have the same blue, so the expected colour does not depend on where along the
    // gradient the centre falls.
    const std::string gradient =
        "<linearGradient id='g'><stop offset='0' stop-color='#0000ff'/><stop offset='1' stop-color='#0000ff'/>"
        "</linearGradient>";
    // Pattern width and height are fractions of the painted shape by default, so 1 × 1 is one tile
    // over all of it, and the view box stretches the 8 × 8 picture to that tile.
    const std::string picture_pattern =
        "<pattern id='pattern' width='1' height='1' viewBox='0 0 8 8'><image width='8' height='8' xlink:href='" +
        png + "'/></pattern>";
    const std::string nested = svg("width='20' height='20'", "<rect width='20' height='20' fill='#00ff00'/>");
    struct Case {
        const char* what;
        std::string body;
        // Four values, RGBA, as the check below reads four channels from it.
        std::vector<std::uint8_t> centre;
    };
    // The shapes cover the point (10, 10), where the colour is read; even the clip path of 15 × 15
    // does. In the font case a data URL is accepted because it is the source of a font rule,
    // whereas the table of the test before refuses one in a fill or mask. Its centre stays green
    // since text is not drawn.
    const Case cases[] = {
        {"gradient named in fill", "<defs>" + gradient + "</defs><rect width='20' height='20' fill='url(#g)'/>",
         {0, 0, 255, 255}},
        {"gradient named in a style attribute",
         "<defs>" + gradient + "</defs><rect width='20' height='20' style='fill:url(&quot;#g&quot;)'/>",
         {0, 0, 255, 255}},
        {"gradient named by a class rule",
         "<defs><style>.cls-1{fill:url(#g);}</style>" + gradient +
             "</defs><rect class='cls-1' width='20' height='20'/>",
         {0, 0, 255, 255}},
        {"style sheet in CDATA with a child combinator",
         "<style><![CDATA[ g > rect { fill: #00ff00 } ]]></style><g><rect width='20' height='20'/></g>",
         {0, 255, 0, 255}},
        {"use of a symbol through xlink:href",
         "<defs><symbol id='s' viewBox='0 0 20 20'><rect width='20' height='20' fill='#00ff00'/></symbol></defs>"
         "<use xlink:href='#s' width='20' height='20'/>",
         {0, 255, 0, 255}},
        {"use through plain href", "<defs><rect id='r' width='20' height='20' fill='#00ff00'/></defs><use href='#r'/>",
         {0, 255, 0, 255}},
        {"clip path and mask",
         "<defs><clipPath id='c'><rect width='15' height='15'/></clipPath>"
         "<mask id='m'><rect width='20' height='20' fill='#ffffff'/></mask></defs>"
         "<g clip-path='url(#c)' mask='url(#m)'><rect width='20' height='20' fill='#00ff00'/></g>",
         {0, 255, 0, 255}},
        {"nested svg element",
         "<svg x='0' y='0' width='20' height='20'><rect width='20' height='20' fill='#00ff00'/></svg>",
         {0, 255, 0, 255}},
        {"embedded PNG", "<image width='20' height='20' xlink:href='" + png + "'/>", {255, 0, 0, 255}},
        {"embedded JPEG", "<image width='20' height='20' href='" + jpeg + "'/>", {255, 0, 0, 255}},
        {"embedded SVG",
         "<image width='20' height='20' href='data:image/svg+xml;base64," + base64({nested.begin(), nested.end()}) +
             "'/>",
         {0, 255, 0, 255}},
        {"picture pattern named in fill",
         "<defs>" + picture_pattern + "</defs><rect width='20' height='20' fill='url(#pattern)'/>", {255, 0, 0, 255}},
        {"picture pattern named by a class rule",
         "<defs><style>.cls-1{fill:url(#pattern);}.cls-2{fill:none}</style>" + picture_pattern +
             "</defs><rect class='cls-1' width='20' height='20'/><rect class='cls-2' width='1' height='1'/>",
         {255, 0, 0, 255}},
        {"font embedded in the style sheet",
         "<style>@font-face { font-family: 'Hand'; src: url(data:font/woff2;base64,d09GMgABAAAA) "
         "format('woff2'); } .t { font-family: Hand } rect.f { fill: #00ff00 }</style>"
         "<rect class='f' width='20' height='20'/><text class='t' x='0' y='15'>Hi</text>",
         {0, 255, 0, 255}},
        {"link around the drawing", "<a href='https://example.com/'><rect width='20' height='20' fill='#00ff00'/></a>",
         {0, 255, 0, 255}},
    };
    for (const auto& c : cases) {
        // The box has the document's own size, so the scale is 1 and pixel (10, 10) is the middle
        // of the drawing.
        const auto canvas =
            render_svg_fit(bytes_of(svg("width='20' height='20' viewBox='0 0 20 20'", c.body)), 20, 20);
        ASSERT_TRUE(canvas) << c.what;
        const auto* p = canvas->pixel(10, 10);
        // JPEG is lossy and may shift a plain colour slightly, hence a tolerance of 8 instead of
        // equality.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], c.centre[k], 8) << c.what << ", channel " << k;
    }
    // A document type with the public DTD and internal entities for the namespaces.
    const std::string entities =
        "<?xml version='1.0' encoding='utf-8'?>"
        "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd' ["
        "<!ENTITY ns_svg 'http://www.w3.org/2000/svg'><!ENTITY ns_xlink 'http://www.w3.org/1999/xlink'>]>"
        "<svg version='1.1' xmlns='&ns_svg;' xmlns:xlink='&ns_xlink;' width='20' height='20'>"
        "<rect width='20' height='20' fill='#00ff00'/></svg>";
    // The root's namespace is written as &ns_svg;, so it is known only once the internal entity is
    // expanded. Unexpanded, the root would not be an SVG element and the document would be
    // refused.
    const auto canvas = render_svg_fit(bytes_of(entities), 20, 20);
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->pixel(10, 10)[1], 255);
}

// What a style sheet names reaches the elements its rules may match, and costs at each.
TEST(Svg, StyleRulesCostAtEveryElementTheyMayReach) {
    // Half the budget again, so a rule may reach two elements and not three.
    const auto big = embedded("image/png", fixtures::png_header_only(8192, 8192));
    const std::string pattern = "<defs><pattern id='p' width='1' height='1'>" + big + "</pattern></defs>";
    // Matching errs towards counting. For "g .a:hover" just the last part decides, so class a
    // counts although its rectangle is neither in a group nor hovered over. The class is looked up
    // in a list, so 'b a' has a while 'b' alone does not. An element hit by two rules counts once,
    // even when one sets fill and the other stroke. With a string left open at a line end, the
    // sheet can be read in more than one way, and then the three plain rectangles count although
    // none has class a.
    const Verdict cases[] = {
        {"class rule, two elements",
         pattern + "<style>.a{fill:url(#p)}</style><rect class='a'/><rect class='b a'/><rect class='b'/><rect/>",
         true},
        {"class rule, three elements",
         pattern + "<style>.a{fill:url(#p)}</style><rect class='a'/><circle class='a'/><rect class='x a'/>", false},
        {"type rule in capitals, three elements", pattern + "<style>RECT { fill: URL(#p) }</style><rect/><rect/><rect/>",
         false},
        {"a selector reaches by its last compound",
         pattern + "<style>g .a:hover, #b{stroke:url(#p)}</style><rect class='a'/><rect id='b'/><rect/>", true},
        {"one element matched by two rules costs once",
         pattern + "<style>#b{fill:url(#p)} .a{stroke:url(#p)}</style><rect id='b' class='a'/><rect class='a'/>",
         true},
        {"rule inside @media",
         pattern + "<style>@media screen { .a { fill: url(#p) } }</style><rect class='a'/><rect class='a'/>"
                   "<rect class='a'/>",
         false},
        {"a sheet read differently reaches every element",
         pattern + "<style>.z{font-family:'x\n} .a{fill:url(#p)}</style><rect/><rect/><rect/>", false},
        {"escaped url",
         pattern + "<style>.a{fill:\\75 rl(#p)}</style><rect class='a'/><rect class='a'/><rect class='a'/>", false},
    };
    expect_verdicts(cases);
}

// Takes the embedded picture through draw_svg onto an rgb image, where CommonDocumentsDraw uses
// render_svg_fit. The image starts black, so red at the centre can only come from the decoded PNG.
TEST(Svg, EmbeddedPngIsDrawn) {
    Image red(4, 4, Image::rgb);
    red.fill(255, 0, 0);
    const auto doc =
        svg("width='4' height='4'", "<image width='4' height='4' xlink:href='data:image/png;base64," +
                                        base64(fixtures::png_of(red)) + "'/>");
    Image picture(4, 4, Image::rgb);
    draw_svg(picture, bytes_of(doc), 4, 4, 0, 0);
    expect_pixel(picture, 2, 2, {255, 0, 0});
}

// Red is the signal: the file's picture and both texts would be red, and the one shape that may
// appear is green with no red in it. The references to files are passed over and do not refuse the
// document.
TEST(Svg, NoFileIsFollowedAndNoTextIsDrawn) {
    TempDir dir;
    Image red(4, 4, Image::rgb);
    red.fill(255, 0, 0);
    const auto png = fixtures::png_of(red);
    // The file really exists and is a valid picture, so a lack of red cannot be put down to a
    // wrong path.
    write_file(dir / "red.png", std::string(png.begin(), png.end()));
    const std::string file = (dir / "red.png").string();
    // The file is named as a plain path in xlink:href and as a file URL in href. The second text
    // has an empty namespace, because such an element is still treated as SVG when drawn and must
    // be kept out as well.
    const std::string doc = svg("width='40' height='40'",
                                "<rect x='0' y='0' width='10' height='10' fill='#00ff00'/>"
                                "<image x='10' y='10' width='30' height='30' xlink:href='" +
                                    file +
                                    "'/>"
                                    "<image x='10' y='10' width='30' height='30' href='file://" +
                                    file +
                                    "'/>"
                                    "<text x='0' y='40' font-size='40' fill='#ff0000'>WWW</text>"
                                    "<text xmlns='' x='0' y='40' font-size='40' fill='#ff0000'>WWW</text>");
    Image picture(40, 40, Image::rgb);
    draw_svg(picture, bytes_of(doc), 40, 40, 0, 0);
    // Shows that the document was drawn at all; if it had been refused, the loop below would pass
    // on an empty image.
    expect_pixel(picture, 5, 5, {0, 255, 0});
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) ASSERT_EQ(picture.pixel(x, y)[0], 0) << x << "," << y;
    }
}

// The file holds a colour, so reading the entity would turn the rectangle red. Black is correct
// whether the document is refused or the fill is left without a usable value, and the test does
// not settle which.
TEST(Svg, ExternalEntitiesAreNeverRead) {
    TempDir dir;
    write_file(dir / "secret.txt", "#ff0000");
    const std::string doc = "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY c SYSTEM 'file://" +
                            (dir / "secret.txt").string() + "'>]>" +
                            svg("width='4' height='4'", "<rect width='4' height='4' fill='&c;'/>");
    Image picture(4, 4, Image::rgb);
    draw_svg(picture, bytes_of(doc), 4, 4, 0, 0);
    expect_pixel(picture, 2, 2, {0, 0, 0});
}

// An unusable box leaves the target untouched instead of failing. At four bytes a pixel, the
// second box would need 2,147,483,648 bytes for its single row.
TEST(Svg, ZeroOrHugeBoxDrawsNothing) {
    Image picture(4, 4, Image::rgb);
    draw_svg(picture, bytes_of(three_bands), 0, 4, 0, 0);
    draw_svg(picture, bytes_of(three_bands), 536'870'912, 1, 0, 0);
    // Compares with a fresh image, so a single changed byte anywhere would show.
    EXPECT_EQ(picture, Image(4, 4, Image::rgb));
    EXPECT_FALSE(render_svg_cover(bytes_of(three_bands), 4, 0));
}

// The files hold good SVG or PNG data under fitting and unfitting names, so the differing results
// come from the name and not from damaged content.
TEST(PictureFile, RouteFollowsTheExtension) {
    TempDir dir;
    const auto png = fixtures::png_of(fixtures::pattern(3, 2));
    const std::string png_text(png.begin(), png.end());
    for (const char* name : {"Logo.SVG", "logo.svg", "logo.Svg", ".svg", "logo.svgz", "logo."}) {
        write_file(dir / name, three_bands);
    }
    write_file(dir / "picture.png", png_text);
    write_file(dir / "picture.JPG", png_text);
    write_file(dir / "picture.webp", png_text);
    write_file(dir / "picture", png_text);

    // The extension is compared without regard to letter case.
    for (const char* name : {"Logo.SVG", "logo.svg", "logo.Svg"}) {
        auto img = load_icon_file(dir / name, 95, 95);
        ASSERT_TRUE(img) << name;
        EXPECT_EQ(img->width(), 95U);
        EXPECT_EQ(img->channels(), Image::rgba);
    }
    for (const char* name :
         {".svg", "logo.svgz", "logo.", "picture.JPG", "picture.webp", "picture", "missing.png"}) {
        // A name that starts with its only dot has no extension, so ".svg" is refused although its
        // content is good. A missing file gives an empty result too.
        EXPECT_FALSE(load_icon_file(dir / name, 95, 95)) << name;
    }
    auto decoded = load_icon_file(dir / "picture.png", 95, 95);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fixtures::pattern(3, 2));  // own size; the box is for SVG only
    // A box with no width gives no image for an SVG file, just as it does for render_svg_cover.
    EXPECT_FALSE(load_icon_file(dir / "logo.svg", 0, 95));
}

TEST(PictureFile, OnlyRegularFilesUnderTheCapAreRead) {
    TempDir dir;
    // Asserted, because if the pipe could not be made, the next check would pass merely for lack
    // of a file. Opening a pipe for reading normally waits for a writer and none comes here, so a
    // loader that opened it in the plain way would hang.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(load_icon_file(dir / "pipe.png", 10, 10));
    // The name has a good extension, so it must be the kind of file that is refused.
    std::filesystem::create_directory(dir / "folder.svg");
    EXPECT_FALSE(load_icon_file(dir / "folder.svg", 10, 10));
    write_file(dir / "huge.svg", three_bands);
    // Extends a good document to one byte above the cap; the added part is a hole that takes next
    // to no disk space.
    std::filesystem::resize_file(dir / "huge.svg", max_picture_file_bytes + 1);  // sparse
    EXPECT_FALSE(load_icon_file(dir / "huge.svg", 10, 10));
}

// Just the last dot of the last path component counts. A dot at the end gives an empty extension,
// which is distinct from having none: names without a dot, or with nothing but leading dots, give
// nullopt. A dot in a directory name, as in "dir.d/logo", is ignored.
TEST(PictureFile, ExtensionRules) {
    EXPECT_EQ(file_extension("a/b/logo.tar.gz"), "gz");
    EXPECT_EQ(file_extension("logo."), "");
    EXPECT_EQ(file_extension(".svg"), std::nullopt);
    EXPECT_EQ(file_extension(".."), std::nullopt);
    EXPECT_EQ(file_extension("dir.d/logo"), std::nullopt);
}

}  // namespace
}  // namespace corvanel::render
