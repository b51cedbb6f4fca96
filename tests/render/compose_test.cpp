// Key picture composition: background and tile, layout of every layer, the meter, marker,
// edge band and darkening, checked pixel for pixel against the rectangle-glyph test font.

#include "key_loads_clock.h"
#include "render/compose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "picture_fixtures.h"
#include "render/blend.h"
#include "render/icons/theme_pack.h"
#include "render/key_loads.h"
#include "render/picture_file.h"
#include "render/raster_cache.h"
#include "render/resample.h"
#include "render/svg/svg.h"
#include "render/svg_rasterizer.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using fixtures::pattern;
using fixtures::png_of;
using profiles::Key;
using profiles::TitlePos;

const Font& test_font() {
    static const SharedFont font = [] {
        auto loaded = Font::load_file(CORVANEL_TEST_FONT);
        if (!loaded) throw std::runtime_error(loaded.error());
        return *loaded;
    }();
    return *font;
}

constexpr Rgb white{0xFF, 0xFF, 0xFF};
constexpr Rgb black{0, 0, 0};
constexpr Rgb red{0xFF, 0, 0};

Rgb at(const Image& picture, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = picture.pixel(x, y);
    return {p[0], p[1], p[2]};
}

// The smallest rectangle holding every pixel that isn't `background`: x, y, width, height.
struct Box {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Box&, const Box&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Box& b) {
        return os << "(" << b.x << ", " << b.y << ") " << b.w << " x " << b.h;
    }
};
Box changed_box(const Image& picture, Rgb background) {
    std::uint32_t x0 = picture.width(), y0 = picture.height(), x1 = 0, y1 = 0;
    for (std::uint32_t y = 0; y < picture.height(); ++y) {
        for (std::uint32_t x = 0; x < picture.width(); ++x) {
            if (at(picture, x, y) == background) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x + 1);
            y1 = std::max(y1, y + 1);
        }
    }
    if (x1 == 0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// A white key with black text: no shadow, so text boxes are exact.
Key plain_key(std::string title = {}) {
    Key key;
    key.title = std::move(title);
    key.color = "#FFFFFF";
    key.text_color = "#000000";
    return key;
}

Image compose(const Key& key, const KeyFace& face = {}, const KeyIcon& icon = {}, std::uint32_t w = 95,
              std::uint32_t h = 95, bool pressed = false, const Font* font = &test_font()) {
    return compose_key_image(font, "/nonexistent-data-folder", key, w, h, pressed, face, icon);
}

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t channels, Rgb colour) {
    Image image(w, h, channels);
    image.fill(colour.r, colour.g, colour.b);
    return image;
}

// A document that fills its whole w × h view box with one colour.
std::string filled_svg(int w, int h, std::string_view colour = "#ff0000") {
    return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" +
           std::to_string(h) + "' viewBox='0 0 " + std::to_string(w) + " " + std::to_string(h) +
           "'><rect width='" + std::to_string(w) + "' height='" + std::to_string(h) + "' fill='" +
           std::string(colour) + "'/></svg>";
}

TEST(ComposeBackground, FirstColourOfTheChainFillsTheKey) {
    struct Case {
        const char* name;
        std::optional<Rgb> face;
        std::optional<std::string> key;
        std::optional<Rgb> theme;
        Rgb expected;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, {0x14, 0x17, 0x1C}},
        {"theme", {}, {}, Rgb{1, 2, 3}, {1, 2, 3}},
        {"key over theme", {}, "#0a0B0c", Rgb{1, 2, 3}, {10, 11, 12}},
        {"bad key colour", {}, "0a0b0c", Rgb{1, 2, 3}, {1, 2, 3}},
        {"face over key", Rgb{9, 9, 9}, "#0a0b0c", Rgb{1, 2, 3}, {9, 9, 9}},
    };
    for (const auto& c : cases) {
        Key key;
        key.color = c.key;
        KeyFace face;
        face.face_background = c.face;
        KeyIcon icon;
        icon.theme_background = c.theme;
        const Image picture = compose(key, face, icon);
        EXPECT_EQ(changed_box(picture, c.expected), Box{}) << c.name;
        EXPECT_EQ(at(picture, 0, 0), c.expected) << c.name;
    }
}

TEST(ComposeBackground, PageTileIsCopiedScaledAndHiddenByAnyKeyColour) {
    KeyIcon icon;
    icon.page_tile = share(pattern(95, 95));
    EXPECT_EQ(compose({}, {}, icon), pattern(95, 95));

    // A tile of another size is scaled to the key first.
    icon.page_tile = share(solid(40, 30, Image::rgb, red));
    EXPECT_EQ(changed_box(compose({}, {}, icon), red), Box{});

    // A colour text that does not parse still hides the tile; so does a face background.
    Key bad;
    bad.color = "blue";
    EXPECT_EQ(at(compose(bad, {}, icon), 50, 50), (Rgb{0x14, 0x17, 0x1C}));
    KeyFace face;
    face.face_background = white;
    EXPECT_EQ(at(compose({}, face, icon), 50, 50), white);

    // A tile without pixels (a key outside the page picture) leaves the background.
    icon.page_tile = share(Image(0, 0, Image::rgb));
    EXPECT_EQ(at(compose({}, {}, icon), 50, 50), (Rgb{0x14, 0x17, 0x1C}));
}

TEST(ComposeTitle, TwoLinesAtTheBottomWithDefaultSizeAndMargin) {
    // Size 0.17 × 95 = 16.15, line height 18.5725, first line at 95 − 37.145 − 4 = 53.855;
    // an "H" of the test font is a block from the ascender to the descender line.
    Key key = plain_key("H\r\nH\n");
    key.title_pos = TitlePos::Bottom;
    const Image picture = compose(key);
    // x from (95 − 16.15) / 2 = 39.425 to 55.575; y from 53.855 to 53.855 + 18.5725 + 16.15.
    EXPECT_EQ(changed_box(picture, white), (Box{39, 53, 17, 36}));
    EXPECT_EQ(at(picture, 47, 60), black);
    EXPECT_EQ(at(picture, 47, 71), white);  // the gap between the lines
    EXPECT_EQ(at(picture, 47, 80), black);
}

TEST(ComposeTitle, PositionSizeMarginAndShrinking) {
    struct Case {
        const char* name;
        std::string title;
        std::optional<TitlePos> pos;
        std::optional<std::uint8_t> size, margin;
        KeyFace face;
        Box expected;
    };
    KeyFace stripe;
    stripe.stripe = Rgb{0, 0, 0xFF};
    const Case cases[] = {
        // Unset with nothing else drawn: middle, (95 − 18.5725) / 2 = 38.21.
        {"unset alone", "H", {}, {}, {}, {}, {39, 38, 17, 17}},
        {"top", "H", TitlePos::Top, {}, {}, {}, {39, 4, 17, 17}},
        {"top margin 10 size 20", "H", TitlePos::Top, 20, 10, {}, {37, 10, 21, 20}},
        // The bottom keeps 6 rows free above a stripe: 95 − 18.5725 − 4 − 6 = 66.4275.
        {"bottom over stripe", "H", TitlePos::Bottom, {}, {}, stripe, {39, 66, 17, 17}},
        // Ten blocks at 16.15 are 161.5 wide, over 95 − 6: max(9, 89 × 16.15 / 161.5) = 9.
        {"shrunk to 9", "HHHHHHHHHH", TitlePos::Top, {}, {}, {}, {2, 4, 91, 9}},
        // A line too wide at a size below 9 takes 9: twenty blocks at 5 are 100 wide, over
        // 89, so max(9, 89 × 5 / 100) = 9; at 9 the line runs past both edges.
        {"too wide below 9 takes 9", std::string(20, 'H'), TitlePos::Top, 5, {}, {}, {0, 4, 95, 9}},
        // Lines share the smallest size: "HHHHHH" at 16.15 is 96.9 wide, so both lines take
        // 89 × 16.15 / 96.9 = 14.833; the second line starts at 4 + 17.058.
        {"shared size", "H\nHHHHHH", TitlePos::Top, {}, {}, {}, {3, 4, 89, 32}},
    };
    for (const auto& c : cases) {
        Key key = plain_key(c.title);
        key.title_pos = c.pos;
        key.title_size = c.size;
        key.title_margin = c.margin;
        Image picture = compose(key, c.face);
        if (c.face.stripe) {
            // Mask the stripe to measure the text alone.
            for (std::uint32_t y = 90; y < 95; ++y)
                for (std::uint32_t x = 0; x < 95; ++x) std::fill_n(picture.pixel(x, y), 3, 0xFF);
        }
        EXPECT_EQ(changed_box(picture, white), c.expected) << c.name;
    }

    // Sizes and margins are given for a 95-pixel key: at 190 pixels both double.
    Key key = plain_key("H");
    key.title_pos = TitlePos::Top;
    key.title_size = 20;
    key.title_margin = 10;
    EXPECT_EQ(changed_box(compose(key, {}, {}, 190, 190), white), (Box{75, 20, 40, 40}));
}

TEST(ComposeTitle, FaceTitleStandsInAndNoFontDrawsNoText) {
    KeyFace face;
    face.face_title = "H";
    EXPECT_EQ(changed_box(compose(plain_key(), face), white), (Box{39, 38, 17, 17}));
    // The key's own title wins over the face's.
    face.value = "H";
    const Key titled = plain_key("HH");
    EXPECT_EQ(changed_box(compose(titled, face, {}, 95, 95, false, nullptr), white), Box{});
}

TEST(ComposeValue, CentredAtSizePointThirtySixAndShrunkToFit) {
    KeyFace face;
    face.value = "H";
    // 34.2 pixels at x = (95 − 34.2) / 2 = 30.4 and y = 47.5 − 20.52 = 26.98.
    EXPECT_EQ(changed_box(compose(plain_key(), face), white), (Box{30, 26, 35, 36}));
    // "HHH" is 102.6 wide, over 87: 87 × 34.2 / 102.6 = 29, y = 47.5 − 17.4 = 30.1.
    face.value = "HHH";
    EXPECT_EQ(changed_box(compose(plain_key(), face), white), (Box{4, 30, 87, 30}));
}

// Without a font the title is not drawn but still moves the icon, so only the visual shows.
Image compose_visual(const Key& key, const KeyFace& face, const KeyIcon& icon) {
    return compose(key, face, icon, 95, 95, false, nullptr);
}

TEST(ComposeIcon, BoxesOnA95PixelKeyWithATitleAtTheBottom) {
    Key key = plain_key("H");
    key.title_pos = TitlePos::Bottom;
    KeyIcon glyph;
    glyph.svg = filled_svg(24, 24);
    EXPECT_EQ(changed_box(compose_visual(key, {}, glyph), white), (Box{26, 17, 43, 43}));

    KeyIcon program;
    program.program_icon = share(solid(10, 10, Image::rgba, red));
    EXPECT_EQ(changed_box(compose_visual(key, {}, program), white), (Box{21, 12, 53, 53}));
    EXPECT_EQ(at(compose_visual(key, {}, program), 47, 40), red);

    KeyFace svg_face;
    svg_face.face_svg = filled_svg(2, 1);
    EXPECT_EQ(changed_box(compose_visual(key, svg_face, glyph), white), (Box{12, 21, 70, 35}));

    KeyFace wide;
    wide.face_picture = share(solid(640, 360, Image::rgb, red));
    EXPECT_EQ(changed_box(compose_visual(key, wide, glyph), white), (Box{0, 12, 95, 53}));
    KeyFace square;
    square.face_picture = share(solid(300, 300, Image::rgb, red));
    EXPECT_EQ(changed_box(compose_visual(key, square, glyph), white), (Box{0, 0, 95, 95}));

    // The theme's icon size sets the glyph box: 60 % of 95 is 57.
    glyph.icon_size = 60;
    EXPECT_EQ(changed_box(compose_visual(key, {}, glyph), white), (Box{19, 10, 57, 57}));
}

TEST(ComposeIcon, KeptGlyphRasterDrawsTheSameBytesAsDrawingAfresh) {
    KeyIcon glyph;
    glyph.svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24' fill='none' "
        "stroke='#f0f2f5' stroke-width='2' stroke-linecap='round'><circle cx='12' cy='12' r='9'/>"
        "<path d='M12 7v5l3 3'/></svg>";
    const auto fresh = [&](std::uint32_t side, std::uint32_t box, std::uint32_t at) {
        Image picture = solid(side, side, Image::rgb, {0x14, 0x17, 0x1C});
        draw_svg(picture,
                 std::span(reinterpret_cast<const std::uint8_t*>(glyph.svg->data()), glyph.svg->size()), box,
                 box, at, at);
        return picture;
    };
    EXPECT_EQ(compose({}, {}, glyph), fresh(95, 43, 26));
    EXPECT_EQ(compose({}, {}, glyph), fresh(95, 43, 26));
    // The same document in another box is another raster: 46 % of 60 is 27, at 16.
    EXPECT_EQ(compose({}, {}, glyph, 60, 60), fresh(60, 27, 16));
}

TEST(ComposeIcon, AGlyphShownInAnyColourIsOneDrawing) {
    KeyIcon glyph;
    glyph.svg = filled_svg(24, 24, "currentColor");
    const std::size_t rasters = svg_raster_cache().size();
    for (const Rgb colour : {red, Rgb{0x1D, 0x21, 0x29}}) {
        glyph.svg_colour = colour;
        EXPECT_EQ(at(compose_visual(plain_key(), {}, glyph), 47, 47), colour);
    }
    EXPECT_EQ(svg_raster_cache().size(), rasters + 1);
}

TEST(ComposeIcon, TheDocumentsTheRasterCacheKeepsCountAgainstItsByteBound) {
    // Icons as large as a theme may hold, each drawn small: the documents take the memory.
    const std::string padding(icons::kMaxThemeIconBytes - 1024, ' ');
    const std::size_t fit = SvgRasterCache::max_bytes / padding.size();
    const std::size_t before = svg_raster_cache().size();
    for (std::size_t n = 0; n < fit + 8; ++n)
        (void)svg_raster_cache().raster("<!--" + std::to_string(n) + "-->" + filled_svg(1, 1) + padding, 4, 4);
    EXPECT_LE(svg_raster_cache().size(), before + fit);
}

TEST(ComposeIcon, KeptProgramIconDrawsTheSameBytesAsScalingAfresh) {
    KeyIcon program;
    program.program_icon = share(pattern(64, 48, Image::rgba));
    const auto fresh = [&](std::uint32_t side, std::uint32_t box, std::uint32_t at) {
        Image picture = solid(side, side, Image::rgb, {0x14, 0x17, 0x1C});
        draw_rgba_over(picture, resize(*program.program_icon, box, box, Filter::lanczos3), at, at);
        return picture;
    };
    // 56 % of 95 is 53, at 21; of 64, 35 at 14.
    EXPECT_EQ(compose({}, {}, program), fresh(95, 53, 21));
    EXPECT_EQ(compose({}, {}, program), fresh(95, 53, 21));
    EXPECT_EQ(compose({}, {}, program, 64, 64), fresh(64, 35, 14));
    // A new icon is a new entry, also if it comes to live where an old one did.
    program.program_icon = share(pattern(32, 32, Image::rgba));
    EXPECT_EQ(compose({}, {}, program), fresh(95, 53, 21));
    // An icon without pixels draws nothing.
    program.program_icon = share(Image(0, 5, Image::rgba));
    EXPECT_EQ(compose({}, {}, program), solid(95, 95, Image::rgb, {0x14, 0x17, 0x1C}));
}

TEST(ComposeIcon, TitlePositionMovesTheIconAndOnlyALoneIconIsDrawn) {
    KeyIcon glyph;
    glyph.svg = filled_svg(24, 24);
    Key key = plain_key("H");
    struct Case {
        std::optional<TitlePos> pos;
        std::uint32_t y;
    };
    for (const auto& c : {Case{TitlePos::Top, 35}, Case{TitlePos::Middle, 26}, Case{TitlePos::Bottom, 17},
                          Case{std::nullopt, 17}}) {
        key.title_pos = c.pos;
        EXPECT_EQ(changed_box(compose_visual(key, {}, glyph), white), (Box{26, c.y, 43, 43}));
    }
    // Without a title the icon is centred.
    EXPECT_EQ(changed_box(compose_visual(plain_key(), {}, glyph), white), (Box{26, 26, 43, 43}));

    // A value hides the icon and pushes a middle title to the bottom.
    KeyFace face;
    face.value = "";
    key.title_pos = TitlePos::Middle;
    EXPECT_EQ(changed_box(compose(key, face, glyph), white), (Box{39, 72, 17, 17}));

    // A key picture path that gives nothing still counts: no icon is drawn.
    Key with_path = plain_key();
    with_path.icon = "missing.png";
    EXPECT_EQ(changed_box(compose(with_path, {}, glyph), white), Box{});
}

TEST(ComposePicture, KeyPictureFillsItsScaledBoxAndFallsThroughWhenMissing) {
    testing::TempDir data;
    const auto png = png_of(solid(20, 10, Image::rgb, red));
    testing::write_file(data / "pic.png",
                        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    struct Case {
        std::optional<std::uint16_t> scale;
        Box expected;
    };
    for (const auto& c : {Case{std::nullopt, {0, 0, 95, 95}}, Case{5, {43, 43, 9, 9}},
                          Case{10, {43, 43, 9, 9}}, Case{50, {24, 24, 47, 47}}, Case{250, {0, 0, 95, 95}}}) {
        Key key = plain_key();
        key.icon = "pic.png";
        key.picture_scale = c.scale;
        const Image picture = compose_key_image(&test_font(), data.path(), key, 95, 95, false, {}, {});
        EXPECT_EQ(changed_box(picture, white), c.expected) << (c.scale ? *c.scale : 100);
    }

    // An absolute path replaces the data folder.
    Key absolute = plain_key();
    absolute.icon = (data / "pic.png").string();
    EXPECT_EQ(changed_box(compose(absolute), white), (Box{0, 0, 95, 95}));

    // A missing picture hands over to the face's SVG.
    Key missing = plain_key();
    missing.icon = "nothing.png";
    KeyFace face;
    face.face_svg = filled_svg(2, 1);
    EXPECT_EQ(changed_box(compose_key_image(nullptr, data.path(), missing, 95, 95, false, face, {}), white),
              (Box{12, 30, 70, 35}));
}

TEST(ComposePicture, KeyPictureIsKeptUntilItsFileChanges) {
    testing::TempDir data;
    testing::KeyLoadsOnManualClock loads;
    key_picture_cache().clear();
    const auto write_png = [&](const Image& image) {
        const auto png = png_of(image);
        testing::write_file(data / "pic.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    };
    Key key = plain_key();
    key.icon = "pic.png";
    const auto centre = [&] {
        const Image picture = compose_key_image(nullptr, data.path(), key, 95, 95, false, {}, {});
        const std::uint8_t* p = picture.pixel(47, 47);
        return Rgb{p[0], p[1], p[2]};
    };
    write_png(solid(20, 10, Image::rgb, red));
    EXPECT_EQ(centre(), red);
    EXPECT_EQ(key_picture_cache().size(), 1U);
    // The same file and box: drawn from the cache, as it was.
    EXPECT_EQ(centre(), red);
    EXPECT_EQ(key_picture_cache().size(), 1U);
    // A file written anew (another size, another time) is read again once its stamp is due a
    // look; until then it is drawn as it was.
    write_png(solid(21, 10, Image::rgb, white));
    EXPECT_EQ(centre(), red);
    loads.stamps_due();
    EXPECT_EQ(centre(), white);
    // Another box is another entry; a file that isn't there is never kept.
    const Image small = compose_key_image(nullptr, data.path(), key, 72, 72, false, {}, {});
    EXPECT_EQ(small.pixel(36, 36)[0], white.r);
    key.icon = "missing.png";
    (void)centre();
    EXPECT_EQ(key_picture_cache().size(), 3U);
    key.icon = "pic.png";
    // Rewritten in place at the same size with its modification time put back, as a copy
    // that keeps times does: still a new version. (The pause lets the clock move on.)
    const auto before = std::filesystem::file_size(data / "pic.png");
    const auto written = std::filesystem::last_write_time(data / "pic.png");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_png(solid(21, 10, Image::rgb, Rgb{0, 0, 255}));
    ASSERT_EQ(std::filesystem::file_size(data / "pic.png"), before);
    std::filesystem::last_write_time(data / "pic.png", written);
    loads.stamps_due();
    EXPECT_EQ(centre(), (Rgb{0, 0, 255}));
    // The count is bounded: the least recently used picture goes before it would hold more.
    for (std::uint32_t box = 0; box < KeyPictureCache::max_entries + 5; ++box) {
        (void)compose_key_image(nullptr, data.path(), key, 8 + box % 64, 8 + box / 64, false, {}, {});
        ASSERT_LE(key_picture_cache().size(), KeyPictureCache::max_entries);
    }
}

// A picture two threads miss at once is made by one of them, the other waiting for it; a waiter
// bounded by its wait for loads isn't held by a making still reading its file (it is told once
// the picture is made), but waits for one that decodes; a thread never waits for its own making.
TEST(ComposePicture, APictureMissedByTwoThreadsAtOnceIsMadeOnce) {
    testing::KeyLoadsOnManualClock loads;
    KeyPictureCache cache;
    const std::filesystem::path file = "/nowhere/photo.png";
    const platform::FileStamp stamp{1, 2, 3, 4, 5};
    const SharedImage photo = share(solid(4, 4, Image::rgba, red));
    std::atomic<int> makes = 0;
    const auto ask = [&](const std::function<CachedRaster()>& make) { return cache.picture(file, 8, 8, 4, 4, make); };
    const auto counted = [&]() -> CachedRaster {
        ++makes;
        return {photo, false, stamp};
    };

    // A waiter with no bound on its wait shares the making, however long it reads.
    {
        std::latch started(1), read(1);
        CachedRaster made, shared;
        std::thread maker([&] {
            made = ask([&]() -> CachedRaster {
                started.count_down();
                read.wait();
                // The same picture asked again on the making's own thread is made there.
                EXPECT_EQ(ask(counted).image, photo);
                return counted();
            });
        });
        started.wait();
        std::thread waiter([&] { shared = ask(counted); });
        loads.clock->wait_for_sleepers(1);
        read.count_down();
        maker.join();
        waiter.join();
        EXPECT_EQ(makes, 2);  // the maker's and its own thread's again; none by the waiter
        EXPECT_EQ(made.image, photo);
        EXPECT_EQ(shared.image, photo);
        EXPECT_FALSE(shared.for_now);
    }

    // Waiters bounded by their wait: past it while the file is read, for now and told once made;
    // once the maker decodes, waited for past it.
    cache.clear();
    makes = 0;
    const auto requester = SvgRequester::create();
    std::latch started(1), read(1), decoding(1), decoded(1);
    CachedRaster made, bounded, decoded_for;
    std::thread maker([&] {
        made = ask([&]() -> CachedRaster {
            started.count_down();
            read.wait();
            DecodeWatch::decoding();
            decoding.count_down();
            decoded.wait();
            return counted();
        });
    });
    started.wait();
    const auto ask_within = [&](CachedRaster& into, std::uint64_t tag) {
        const KeyLoadWait wait(std::chrono::milliseconds(10));
        const SvgRequestScope scope(requester, tag);
        into = ask(counted);
    };
    std::thread reading_waiter([&] { ask_within(bounded, 7); });
    loads.clock->wait_for_sleepers(1);
    loads.clock->advance(std::chrono::milliseconds(20));
    reading_waiter.join();
    EXPECT_TRUE(bounded.for_now);
    EXPECT_EQ(makes, 0);
    EXPECT_TRUE(requester->take_arrived().empty());

    std::thread decoding_waiter([&] { ask_within(decoded_for, 8); });
    loads.clock->wait_for_sleepers(1);
    read.count_down();
    decoding.wait();
    loads.clock->wait_for_sleepers(1);
    loads.clock->advance(std::chrono::milliseconds(20));
    decoded.count_down();
    maker.join();
    decoding_waiter.join();
    EXPECT_EQ(makes, 1);
    EXPECT_EQ(decoded_for.image, photo);
    EXPECT_EQ(requester->take_arrived(), (std::vector<std::uint64_t>{7}));

    // A making that gives nothing to keep isn't shared: the waiter makes its own.
    cache.clear();
    makes = 0;
    std::latch again_started(1), again_read(1);
    CachedRaster own;
    std::thread failing([&] {
        (void)ask([&]() -> CachedRaster {
            again_started.count_down();
            again_read.wait();
            return {nullptr, true};
        });
    });
    again_started.wait();
    std::thread waiter([&] { own = ask(counted); });
    loads.clock->wait_for_sleepers(1);
    again_read.count_down();
    failing.join();
    waiter.join();
    EXPECT_EQ(makes, 1);
    EXPECT_EQ(own.image, photo);
}

TEST(ComposeGraph, ShortHistoryFillsTheRightEdgeWithTwoOpacities) {
    const Rgb bg{0x14, 0x17, 0x1C};
    KeyFace face;
    face.graph = {0.5F};
    EXPECT_EQ(changed_box(compose({}, face), bg), Box{});

    // Two points: t = x / 94 × 59 − 58 is at least 0 from column 93 on. Full value: the
    // column's top is 0.4 × 95 = 38; rows 38 and 39 at 0.9, the rest at 0.22, down to 93.
    face.graph = {1.0F, 1.0F};
    const Image picture = compose({}, face);
    EXPECT_EQ(changed_box(picture, bg), (Box{93, 38, 2, 56}));
    const auto mix = [&](float a) {
        return Rgb{blend_channel(0x3D, a, bg.r), blend_channel(0xD6, a, bg.g), blend_channel(0x8C, a, bg.b)};
    };
    EXPECT_EQ(at(picture, 94, 38), mix(0.9F));
    EXPECT_EQ(at(picture, 94, 39), mix(0.9F));
    EXPECT_EQ(at(picture, 94, 40), mix(0.22F));
    EXPECT_EQ(at(picture, 94, 93), mix(0.22F));

    // Sixty points span the width; a stripe raises the base by 6; values are clamped.
    face.graph.assign(70, 2.0F);
    face.stripe = white;
    const Image full = compose({}, face);
    EXPECT_EQ(at(full, 0, 38), mix(0.9F));
    EXPECT_EQ(at(full, 0, 87), mix(0.22F));
    EXPECT_EQ(at(full, 0, 88), bg);
    // Values below 0 draw nothing; a value that isn't a number counts as 0.
    face.graph = {-1.0F, std::nanf("")};
    face.stripe.reset();
    EXPECT_EQ(changed_box(compose({}, face), bg), Box{});
}

TEST(ComposeBottom, MeterSegmentsGapsAndColours) {
    KeyFace face;
    face.meter = 10;
    face.stripe = white;  // covered by the meter
    const Image picture = compose({}, face);
    const Rgb bg{0x14, 0x17, 0x1C};
    const std::uint32_t gaps[] = {0, 10, 19, 29, 38, 48, 57, 67, 76, 86};
    for (std::uint32_t x = 0; x < 95; ++x) {
        const bool gap = std::find(std::begin(gaps), std::end(gaps), x) != std::end(gaps);
        const std::uint32_t segment = 10 * x / 95;
        Rgb lit = segment <= 6 ? Rgb{0x3D, 0xD6, 0x8C}
                               : (segment <= 8 ? Rgb{0xF2, 0xA3, 0x3A} : Rgb{0xF0, 0x50, 0x4A});
        for (std::uint32_t y = 90; y < 95; ++y) {
            ASSERT_EQ(at(picture, x, y), gap ? white : lit) << x << "," << y;
        }
        ASSERT_EQ(at(picture, x, 89), bg);
    }
    face.meter = 0;
    face.stripe.reset();
    const Image unlit = compose({}, face);
    EXPECT_EQ(at(unlit, 5, 94), (Rgb{0x28, 0x2C, 0x34}));
    EXPECT_EQ(at(unlit, 90, 90), (Rgb{0x28, 0x2C, 0x34}));
    EXPECT_EQ(at(unlit, 0, 94), bg);

    // A stripe alone: the bottom 5 rows, also on a key only 3 rows high.
    KeyFace striped;
    striped.stripe = red;
    EXPECT_EQ(changed_box(compose({}, striped), bg), (Box{0, 90, 95, 5}));
    EXPECT_EQ(changed_box(compose({}, striped, {}, 4, 3), red), Box{});
}

TEST(ComposeMarker, UnsupportedKeysGetASmallDotNineFromTheCorner) {
    Key key;
    key.action = profiles::Action(profiles::Action::Unsupported{"x"});
    const Rgb bg{0x14, 0x17, 0x1C};
    for (const std::uint32_t w : {95U, 72U}) {
        const Image picture = compose(key, {}, {}, w, w);
        EXPECT_EQ(changed_box(picture, bg), (Box{w - 14, 4, 11, 11})) << w;
        EXPECT_EQ(at(picture, w - 9, 9), (Rgb{0xF2, 0xA3, 0x3A}));
        EXPECT_EQ(at(picture, w - 4, 9), (Rgb{0xF2, 0xA3, 0x3A}));  // 25 < 26
        EXPECT_EQ(at(picture, w - 4, 10), bg);                      // 26
    }
    // On a tiny key the pixels outside the picture are skipped.
    EXPECT_EQ(compose(key, {}, {}, 6, 6).width(), 6U);
    key.action = profiles::Action(profiles::Action::Website{"https://example.org"});
    EXPECT_EQ(changed_box(compose(key), bg), Box{});
}

TEST(ComposeEdgeBand, ProgressRingClockwiseFromTheTopAndBorderForTheRest) {
    const Rgb bg{0x14, 0x17, 0x1C};
    const Rgb ring{0xF0, 0x50, 0x4A};
    const Rgb border{0, 0, 0xFF};
    KeyFace face;
    face.ring_progress = 0.25F;
    face.border = border;
    const Image picture = compose({}, face);
    EXPECT_EQ(at(picture, 48, 0), ring);    // just right of straight up
    EXPECT_EQ(at(picture, 47, 0), border);  // just left of it: almost a full turn
    EXPECT_EQ(at(picture, 94, 47), ring);   // just above the middle of the right edge
    EXPECT_EQ(at(picture, 94, 48), border);
    EXPECT_EQ(at(picture, 0, 47), border);
    EXPECT_EQ(at(picture, 3, 50), border);
    EXPECT_EQ(at(picture, 4, 50), bg);  // band width 4
    EXPECT_EQ(at(picture, 50, 50), bg);

    // Without a border the rest of the band stays; the face's ring colour wins.
    face.border.reset();
    face.ring_colour = white;
    const Image ring_only = compose({}, face);
    EXPECT_EQ(at(ring_only, 94, 47), white);
    EXPECT_EQ(at(ring_only, 94, 48), bg);

    // Band widths: max(2, 4 × h / 95) cut to a whole number.
    KeyFace bordered;
    bordered.border = border;
    for (const auto& [h, band] :
         {std::pair{95U, 4U}, std::pair{72U, 3U}, std::pair{60U, 2U}, std::pair{20U, 2U}}) {
        const Image p = compose({}, bordered, {}, h, h);
        EXPECT_EQ(at(p, band - 1, h / 2), border) << h;
        EXPECT_EQ(at(p, band, h / 2), bg) << h;
        EXPECT_EQ(at(p, h / 2, h - band), border) << h;
        EXPECT_EQ(at(p, h / 2, h - band - 1), bg) << h;
    }
}

TEST(ComposeDarkening, PressedAndDimmedNeverCombine) {
    Key key;
    key.color = "#C8C8C8";  // 200
    KeyFace dimmed;
    dimmed.dimmed = true;
    EXPECT_EQ(at(compose(key, {}, {}, 95, 95, true), 5, 5), (Rgb{110, 110, 110}));
    EXPECT_EQ(at(compose(key, dimmed), 5, 5), (Rgb{90, 90, 90}));
    EXPECT_EQ(at(compose(key, dimmed, {}, 95, 95, true), 5, 5), (Rgb{110, 110, 110}));
}

TEST(ComposeSize, EmptyOrOversizedKeysGiveAnEmptyPicture) {
    EXPECT_TRUE(compose({}, {}, {}, 0, 95).empty());
    EXPECT_TRUE(compose({}, {}, {}, 95, 0).empty());
    EXPECT_TRUE(compose({}, {}, {}, 100000, 100000).empty());
    EXPECT_EQ(compose({}, {}, {}, 82, 60).width(), 82U);
}

// What the deck does with an upright picture: turn clockwise, then mirror, pixel by pixel.
Image turned_and_mirrored(const Image& upright, Orientation o) {
    const std::uint32_t w = upright.width(), h = upright.height();
    const bool swaps = o.quarter_turns % 2 == 1;
    const std::uint32_t ow = swaps ? h : w, oh = swaps ? w : h;
    Image out(ow, oh, upright.channels());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t c = x, r = y;
            if (o.quarter_turns == 1) c = h - 1 - y, r = x;
            if (o.quarter_turns == 2) c = w - 1 - x, r = h - 1 - y;
            if (o.quarter_turns == 3) c = y, r = w - 1 - x;
            if (o.mirror_x) c = ow - 1 - c;
            if (o.mirror_y) r = oh - 1 - r;
            std::memcpy(out.pixel(c, r), upright.pixel(x, y), upright.channels());
        }
    }
    return out;
}

TEST(ComposeOriented, DrawingInTheDecksOrientationGivesTheTurnedAndMirroredBytes) {
    // Every layer: shadowed title, value, graph, meter, marker, edge band, SVG, darkening; and
    // a page tile with a face picture and a title over it.
    Key busy;
    busy.title = "Ag";
    busy.text_color = "#F0F2F5";
    busy.action = profiles::Action(profiles::Action::Unsupported{"x"});
    KeyFace live;
    live.value = "42";
    live.graph = {0.1F, 0.9F, 0.4F, 0.7F};
    live.meter = 7;
    live.ring_progress = 0.4F;
    live.border = Rgb{0, 0, 0xFF};
    live.face_svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4 2'><circle cx='2' cy='1' r='0.9' "
                    "fill='#3dd68c' fill-opacity='0.6'/></svg>";
    Key tiled;
    tiled.title = "Tile";
    KeyIcon tile;
    tile.page_tile = share(pattern(37, 29));
    KeyFace art;
    art.face_picture = share(pattern(20, 12));
    struct Look {
        const Key& key;
        const KeyFace& face;
        const KeyIcon& icon;
        bool pressed;
    };
    const KeyIcon no_icon;
    const Look looks[] = {{busy, live, no_icon, true}, {tiled, art, tile, false}};
    for (const auto& look : looks) {
        for (const auto& size : {std::pair{44U, 36U}, std::pair{31U, 31U}}) {
            const Image upright = compose(look.key, look.face, look.icon, size.first, size.second, look.pressed);
            for (std::uint8_t turns = 0; turns < 4; ++turns) {
                for (const int mirror : {0, 1, 2, 3}) {
                    const Orientation o{turns, (mirror & 1) != 0, (mirror & 2) != 0};
                    const Image drawn = compose_key_image(&test_font(), "/nonexistent-data-folder", look.key,
                                                          size.first, size.second, look.pressed, look.face,
                                                          look.icon, o);
                    EXPECT_EQ(drawn, turned_and_mirrored(upright, o))
                        << size.first << "x" << size.second << " turns " << int(turns) << " mirror " << mirror;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvanel::render
