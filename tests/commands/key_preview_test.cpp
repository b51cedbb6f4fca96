// render_key: the deck's own composition, sized by the model, as an RGB PNG.

#include <gtest/gtest.h>

#include "allocation_meter.h"
#include "devices/deck_services.h"
#include "devices/device_def.h"
#include "live/key_faces.h"
#include "live/live_state.h"
#include "platform/base/fonts.h"
#include "platform/base/manual_clock.h"
#include "render/font_cache.h"
#include "commands/deck_commands.h"
#include "setup_world.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/icons/text.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"

namespace corvanel::commands {
namespace {

using testing::SetupWorld;

// A world that holds only the deck commands and drives `render_key` as the page does, with JSON
// arguments in and a reply out. Tests that expect a picture go through `preview`, which decodes
// the PNG so pixels can be compared; tests that expect a refusal use `answer` and compare its
// text. Each test builds its own world, so models, faces and clocks set in one don't reach
// another.
struct World : SetupWorld {
    World() : SetupWorld(deck_commands()) {}

    // A refused call is recorded as a failure and gives an empty image, which `one_colour` never
    // accepts, so the test goes on without passing by accident.
    render::Image preview(const std::string& args) {
        auto outcome = call("render_key", args);
        if (!outcome) {
            ADD_FAILURE() << outcome.error();
            return {};
        }
        EXPECT_EQ(outcome->form, Reply::Form::Bytes);
        const auto& body = outcome->body;
        // The span only views the reply's bytes, so `outcome` has to stay alive until the decoding
        // is done.
        auto image = render::decode_png(
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        if (!image) ADD_FAILURE() << image.error();
        EXPECT_EQ(image->channels(), render::Image::rgb);
        return image ? std::move(*image) : render::Image{};
    }

    void add_model(devices::DeviceDef model) {
        // The temporary from `lock()` lives to the end of the statement, so it is still held while
        // the model is appended.
        ctx.shared->lock()->device_models.push_back(std::make_shared<const devices::DeviceDef>(std::move(model)));
    }

    // A one-colour page picture in the data folder.
    void page_picture(const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // With one colour throughout, whichever part a key shows has the same pixels, so the tests
        // needn't know how the picture is scaled or cut.
        render::Image picture(40, 30, render::Image::rgb);
        picture.fill(r, g, b);
        const auto png = render::encode_png(picture);
        testing::write_file(data() / name, std::string(png->begin(), png->end()));
    }
};

// `extra` goes in unchanged before the closing brace, so it must start with a comma:
// `,"pack":"Light"` gives `..."pages":1,"pack":"Light"}`. The key is empty, which leaves just the
// background to be seen.
std::string args(const std::string& device, std::uint64_t pos, const std::string& extra = "") {
    return R"({"device":")" + device + R"(","pos":)" + std::to_string(pos) +
           R"(,"key":{},"page":0,"pages":1)" + extra + "}";
}

bool one_colour(const render::Image& image, std::array<std::uint8_t, 3> colour) {
    for (std::uint32_t y = 0; y < image.height(); ++y)
        for (std::uint32_t x = 0; x < image.width(); ++x)
            if (!std::equal(colour.begin(), colour.end(), image.pixel(x, y))) return false;
    // The loops find nothing wrong in an image without pixels, so emptiness is refused here.
    return !image.empty();
}

// `name` must be a theme of the list with a readable hex background, as both lookups are
// dereferenced directly.
std::array<std::uint8_t, 3> theme_background(const std::string& name) {
    const auto rgb = icons::parse_hex_colour(icons::find_theme(name)->background);
    return *rgb;
}

TEST(KeyPreview, DecodesToTheComposedKeyAtTheModelsSize) {
    World w;
    const std::string key = R"({"title":"","color":"#336699","glyph":"folder","iconColor":"#FFCC00"})";
    const auto got = w.preview(R"({"device":"ajazz-akp153e-rev2","pos":0,"key":)" + key +
                               R"(,"page":0,"pages":1,"pack":null,"picture":null})");
    // The same key as the JSON above, built by hand; a change to one has to be made in the other.
    profiles::Key parsed;
    parsed.color = "#336699";
    parsed.glyph = "folder";
    parsed.icon_color = "#FFCC00";
    parsed.title = "";
    const auto themed = render::themed_style(std::nullopt, parsed);
    const render::KeyFace face;
    // Composed without the command or a PNG, so equality also shows that parsing the key and the
    // round trip through PNG change no pixel.
    const auto expected = render::compose_key_image(nullptr, w.data(), themed, 95, 95, false, face,
                                                    render::resolve_key_icon(std::nullopt, themed, face));
    EXPECT_EQ(got, expected);

    // A size override of a screen-only slot, and a knob position at the model's key size.
    EXPECT_EQ(w.preview(args("ajazz-akp153e-rev2", 5)).width(), 82u);
    EXPECT_EQ(w.preview(args("ajazz-akp153e-rev2", 5)).height(), 82u);
    EXPECT_EQ(w.preview(args("mirabox-n3-v3", 101)).width(), 64u);
}

TEST(KeyPreview, ThemesAndPagePictures) {
    World w;
    // No pack is Dark; "Plain" (no theme) leaves the key's own look without defaults.
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 0)), theme_background("Dark")));
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 0, R"(,"pack":"Light")")), theme_background("Light")));
    // Without a theme the expected colour is the renderer's own fallback, not one from the theme
    // list.
    const auto [r, g, b] = render::fallback_background;
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 0, R"(,"pack":"Plain")")), {r, g, b}));

    // An empty key shows its square of the page picture; a knob position lies outside it.
    w.page_picture("page.png", 200, 10, 10);
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 4, R"(,"picture":"page.png")")), {200, 10, 10}));
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 101, R"(,"picture":"page.png")")),
                           theme_background("Dark")));
    // A picture that can't be read is left out.
    EXPECT_TRUE(one_colour(w.preview(args("mirabox-n3-v3", 4, R"(,"picture":"missing.png")")),
                           theme_background("Dark")));
}

TEST(KeyPreview, LiveFaceGetsTheKeysActionAndPage) {
    struct Faces final : devices::KeyFaces {
        render::KeyFace live_key_face(const profiles::Action* action, std::size_t page, std::size_t pages) override {
            // Only whether an action came is kept, not the pointer, so nothing depends on how long
            // the action lives.
            seen = {action != nullptr, page, pages};
            render::KeyFace face;
            face.face_background = render::Rgb{1, 2, 3};
            return face;
        }
        std::tuple<bool, std::size_t, std::size_t> seen;
    };
    World w;
    auto faces = std::make_shared<Faces>();
    w.ctx.faces = faces;
    const auto image = w.preview(
        R"({"device":"mirabox-n3-v3","pos":1,"key":{"action":{"type":"clock"}},"page":2,"pages":5})");
    // Page 2 of 5 differs from the 0 and 1 used elsewhere, so swapped or defaulted values would
    // show.
    EXPECT_EQ(faces->seen, std::make_tuple(true, std::size_t{2}, std::size_t{5}));
    EXPECT_TRUE(one_colour(image, {1, 2, 3}));
}

TEST(KeyPreview, LiveKeysShowTheMomentTheyAreDrawn) {
    World w;
    // Time moves only when the test says so; otherwise a minute could turn between two previews
    // that must be equal.
    auto clock = std::make_shared<platform::ManualClock>(platform::Clock::WallPoint{std::chrono::hours(500000)});
    w.ctx.shared->action().clock = clock;
    live::install_live_state(*w.ctx.shared);
    w.ctx.faces = std::make_shared<live::LiveKeyFaces>(w.ctx.shared);
    auto font = render::Font::load_file(CORVANEL_DEJAVU_FONT);
    ASSERT_TRUE(font) << font.error();
    w.ctx.fonts = std::make_shared<render::FontCache>(std::make_shared<platform::FakeFontCatalog>(), *font);
    const std::string clock_key =
        R"({"device":"mirabox-n3-v3","pos":0,"key":{"action":{"type":"clock"}},"page":0,"pages":1})";
    const auto first = w.preview(clock_key);
    // The clock stood still, so the picture repeats exactly; one minute later the same arguments
    // must give another one, which a picture kept from before would fail.
    EXPECT_EQ(w.preview(clock_key), first);
    clock->advance(std::chrono::minutes(1));
    EXPECT_NE(w.preview(clock_key), first);
}

TEST(KeyPreview, RefusalsAndBrokenModels) {
    World w;
    // Only the capital M differs from the known id, so ids are matched by case.
    EXPECT_EQ(w.answer("render_key", args("Mirabox-n3-v3", 0)), "error: Unknown deck");
    EXPECT_EQ(w.answer("render_key", R"({"device":"mirabox-n3-v3","pos":-1,"key":{},"page":0,"pages":1})"),
              "error: invalid args `pos` for command `render_key`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(w.answer("render_key", R"({"device":"mirabox-n3-v3","pos":0,"key":7,"page":0,"pages":1})"),
              "error: invalid args `key` for command `render_key`: invalid type: integer `7`, expected struct Key");

    w.page_picture("page.png", 9, 9, 9);
    devices::DeviceDef no_columns;
    no_columns.id = "no-columns";
    // Three rows of zero columns: finding a key's row by dividing by the columns would divide by
    // zero.
    no_columns.layout = {3, 0};
    no_columns.image.size = {72, 72};
    w.add_model(no_columns);
    devices::DeviceDef vast;
    vast.id = "vast";
    // 2^40 × 2^40 is 2^80 keys, more than 64 bits hold; a plain 64-bit product would wrap to 0.
    vast.layout = {1ull << 40, 1ull << 40};
    vast.image.size = {96, 96};
    w.add_model(vast);
    devices::DeviceDef huge_keys = vast;
    huge_keys.id = "huge-keys";
    // A width of 2^33 doesn't fit in 32 bits, and cutting it down to them would leave 0. The
    // layout stays the vast one copied above.
    huge_keys.image.size = {1ull << 33, 50000};
    w.add_model(huge_keys);

    testing::AllocationMeter meter;
    // Without columns the page picture has no squares to give; a vast grid is no deck.
    EXPECT_TRUE(one_colour(w.preview(args("no-columns", 4, R"(,"picture":"page.png")")), theme_background("Dark")));
    // With 2^40 columns, position 2^41 + 3 is row 2, column 3 counted from zero, so it lies inside
    // the claimed grid and can't be refused as out of range.
    EXPECT_TRUE(one_colour(w.preview(args("vast", (1ull << 41) + 3, R"(,"picture":"page.png")")),
                           theme_background("Dark")));
    EXPECT_EQ(w.answer("render_key", args("huge-keys", 0, R"(,"picture":"page.png")")),
              "error: Can't save an empty picture as PNG");
    if (testing::AllocationMeter::available()) {
        // The peak must stay under 8 MiB, which shows that the huge sizes never led to an
        // allocation to match.
        EXPECT_LT(meter.peak(), 8u << 20);
    }
}

}  // namespace
}  // namespace corvanel::commands
