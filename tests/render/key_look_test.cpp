// What a key picture is made from: the look merged with its theme, the icon a key shows,
// and the font, program icon and page picture caches.

#include "render/key_look.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture_fixtures.h"
#include "platform/desktop/color_scheme.h"
#include "render/font_cache.h"
#include "render/icons/glyphs.h"
#include "render/icons/theme_list.h"
#include "render/key_loads.h"
#include "render/picture_cache.h"
#include "render/resample.h"
#include "render/svg/svg.h"
#include "render/svg_rasterizer.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using profiles::Action;
using profiles::Key;
using profiles::TitlePos;

// "Dark", "Light" and one pack theme "Neon" with sizes, a title position, a font and an icon
// of its own that shadows the built-in "star".
class KeyLookTest : public ::testing::Test {
protected:
    KeyLookTest() : themes(std::make_shared<platform::SettableColorScheme>()) {
        auto neon = std::make_shared<icons::Theme>();
        neon->name = "Neon";
        neon->background = "#101010";
        neon->icon = "#ABCDEF";
        neon->text = "#FEDCBA";
        neon->font = "Neon Sans";
        neon->title_pos = TitlePos::Bottom;
        neon->title_size = 20;
        neon->title_margin = 7;
        neon->icon_size = 60;
        neon->folder = "/packs/neon";
        neon->icons["star"] = "<svg stroke='currentColor'/>";
        auto list = icons::builtin_themes();
        list.push_back(neon);
        themes.replace(list);
    }

    KeyIcon resolve(const std::optional<std::string>& theme, const Key& key, const KeyFace& face = {}) {
        return resolve_key_icon(themes, app_icons, theme, key, face);
    }

    icons::ThemeList themes;
    std::atomic<int> loads{0};
    // "/usr/bin/tool" has an icon; every other target has none.
    AppIconCache app_icons{[this](std::string_view target) -> std::optional<Image> {
        ++loads;
        if (target == "/usr/bin/tool") return Image(4, 4, Image::rgba);
        return std::nullopt;
    }};
};

std::string builtin(std::string_view name) {
    return std::string(*icons::builtin_glyph(name));
}

Key with_action(Action action, std::optional<std::string> glyph = std::nullopt) {
    Key key;
    key.action = std::move(action);
    key.glyph = std::move(glyph);
    return key;
}

TEST_F(KeyLookTest, ThemedStyleFillsOnlyUnsetTextSettings) {
    Key own;
    own.title_size = 12;
    own.title_margin = 0;
    own.title_pos = TitlePos::Top;
    own.font = "Mine";
    own.color = "#010203";
    EXPECT_EQ(themed_style(themes, "Neon", own), own);

    Key bare;
    bare.glyph = "star";
    const Key themed = themed_style(themes, "neon", bare);  // names fold ASCII case
    EXPECT_EQ(themed.title_size, 20);
    EXPECT_EQ(themed.title_margin, 7);
    EXPECT_EQ(themed.title_pos, TitlePos::Bottom);
    EXPECT_EQ(themed.font, "Neon Sans");
    EXPECT_EQ(themed.glyph, "star");
    EXPECT_FALSE(themed.color);

    // The built-in themes set no sizes; "Plain" and unknown names are no theme.
    EXPECT_EQ(themed_style(themes, std::nullopt, bare), bare);
    EXPECT_EQ(themed_style(themes, "Plain", bare), bare);
    EXPECT_EQ(themed_style(themes, "Nope", bare), bare);
}

TEST_F(KeyLookTest, ABuiltInGlyphIsShownInTheIconColourAndAThemesOwnIconIsRecolouredInLowerCaseHex) {
    Key key;
    key.glyph = "star";
    // One drawing of a built-in glyph serves every colour: Dark's icon colour #E9EBEE; the
    // key's own colour wins when it parses.
    const auto shown_in = [&](const std::optional<std::string>& theme, Rgb colour) {
        const KeyIcon icon = resolve(theme, key);
        EXPECT_EQ(icon.svg, builtin("star"));
        EXPECT_EQ(icon.svg_colour, colour);
    };
    shown_in(std::nullopt, {0xE9, 0xEB, 0xEE});
    shown_in("Light", {0x1D, 0x21, 0x29});
    key.icon_color = "#F0F2F5";
    shown_in(std::nullopt, {0xF0, 0xF2, 0xF5});
    key.icon_color = " #000000";
    shown_in("Plain", {0xF0, 0xF2, 0xF5});
    // A theme's own icon may hold colours of its own: its "currentColor" is replaced.
    const KeyIcon neon = resolve("Neon", key);
    EXPECT_EQ(neon.svg, "<svg stroke='#abcdef'/>");
    EXPECT_FALSE(neon.svg_colour);

    key.glyph = "no-such-glyph";
    EXPECT_FALSE(resolve("Neon", key).svg);
}

TEST_F(KeyLookTest, IconSourceFollowsTheGlyphTheThemeAndTheAction) {
    const Action tool = Action::App{"/usr/bin/tool", "", false};
    const Action broken = Action::App{"/usr/bin/broken", "", false};
    const Action media = Action::Media{profiles::MediaKey::Next};
    KeyFace face;
    face.face_glyph = "heart";
    struct Case {
        const char* name;
        std::optional<std::string> theme;
        Key key;
        bool program_icon;
        std::optional<std::string_view> glyph;
    };
    const Case cases[] = {
        {"empty glyph, app key, theme", "Dark", with_action(tool, ""), false, std::nullopt},
        {"@app with an icon", "Plain", with_action(tool, "@app"), true, std::nullopt},
        {"@app without an icon: default glyph", "Plain", with_action(broken, "@app"), false, "app-window"},
        {"@app on a media key", "Dark", with_action(media, "@app"), false, "skip-forward"},
        {"@app without an action", "Dark", Key{}, false, std::nullopt},
        {"named glyph", "Plain", with_action(tool, "heart"), false, "heart"},
        {"no glyph, no theme, face glyph ignored", "Plain", with_action(media), false, std::nullopt},
        {"no glyph, theme, program icon", "Dark", with_action(tool), true, std::nullopt},
        {"no glyph, theme, no icon: face glyph", "Dark", with_action(broken), false, "heart"},
        {"no glyph, theme, run without command", "Dark", with_action(Action::Run{}), false, "heart"},
    };
    for (const auto& c : cases) {
        Key key = c.key;
        if (std::string_view(c.name) == "@app without an action") key.glyph = "@app";
        const KeyIcon icon = resolve(c.theme, key, face);
        EXPECT_EQ(icon.program_icon != nullptr, c.program_icon) << c.name;
        if (c.glyph) {
            ASSERT_TRUE(icon.svg) << c.name;
            EXPECT_EQ(*icon.svg, builtin(*c.glyph)) << c.name;
            const Rgb colour = c.theme == "Plain" ? Rgb{0xF0, 0xF2, 0xF5} : Rgb{0xE9, 0xEB, 0xEE};
            EXPECT_EQ(icon.svg_colour, colour) << c.name;
        } else {
            EXPECT_FALSE(icon.svg) << c.name;
        }
    }
    // The face glyph gives way to the action's default glyph only when the face has none.
    const KeyIcon fallback = resolve("Dark", with_action(broken));
    EXPECT_EQ(fallback.svg, builtin("app-window"));
}

TEST_F(KeyLookTest, ThemeColoursAndIconSizeAreHandedOver) {
    const KeyIcon neon = resolve("Neon", Key{});
    EXPECT_EQ(neon.icon_size, 60);
    EXPECT_EQ(neon.theme_background, (Rgb{0x10, 0x10, 0x10}));
    EXPECT_EQ(neon.theme_text, (Rgb{0xFE, 0xDC, 0xBA}));
    EXPECT_FALSE(neon.page_tile);
    const KeyIcon plain = resolve("Plain", Key{});
    EXPECT_FALSE(plain.icon_size || plain.theme_background || plain.theme_text);
}

TEST_F(KeyLookTest, EachProgramTargetIsAskedOnceAlsoWhenItGivesNothing) {
    const Key good = with_action(Action::App{"/usr/bin/tool", "", false}, "@app");
    const Key bad = with_action(Action::Open{"/nowhere"}, "@app");
    const auto first = resolve("Dark", good).program_icon;
    EXPECT_EQ(resolve("Dark", good).program_icon, first);  // the same shared picture
    EXPECT_FALSE(resolve("Dark", bad).program_icon);
    EXPECT_FALSE(resolve("Dark", bad).program_icon);
    EXPECT_EQ(loads.load(), 2);
}

// The same program's icon asked for by the keys of several decks at once, each waiting for it
// more briefly than the look-up takes: the system is asked once, every key is told once it has
// answered, and asked again then, each has the icon.
TEST(ProgramIcons, ATargetAskedForByManyDecksAtOnceIsLookedUpOnce) {
    using namespace std::chrono_literals;
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> lookups{0};
    AppIconCache icons([&lookups, answered](std::string_view) -> std::optional<Image> {
        ++lookups;
        answered.wait();
        return Image(4, 4, Image::rgba);
    });
    std::vector<std::shared_ptr<SvgRequester>> decks;
    for (int d = 0; d < 4; ++d) decks.push_back(SvgRequester::create());
    const auto ask = [&](const std::shared_ptr<SvgRequester>& deck, std::chrono::milliseconds wait) {
        SvgRequestScope asking(deck, 0);
        const KeyLoadWait waiting(wait);
        return icons.icon("gnome-text-editor");
    };
    for (const auto& deck : decks) EXPECT_FALSE(ask(deck, 15ms));
    answer.set_value();
    for (const auto& deck : decks) {
        bool told = false;
        for (int i = 0; i < 2000 && !told; ++i) {
            told = !deck->take_arrived().empty();
            if (!told) std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(told);
        EXPECT_TRUE(ask(deck, 10000ms));
    }
    EXPECT_EQ(lookups.load(), 1);
}

TEST(FontCache, NamesAreExactAndRememberedAlsoWhenMissing) {
    testing::TempDir dir;
    // A catalog that counts how often the installed list is read.
    struct CountingCatalog final : platform::FontCatalog {
        std::map<std::string, std::filesystem::path> fonts;
        mutable int reads = 0;
        std::map<std::string, std::filesystem::path> installed_fonts() const override {
            ++reads;
            return fonts;
        }
        std::optional<std::filesystem::path> system_font() const override { return std::nullopt; }
    };
    auto catalog = std::make_shared<CountingCatalog>();
    catalog->fonts["Test Sans"] = CORVANEL_TEST_FONT;
    testing::write_file(dir / "broken.ttf", "not a font");
    catalog->fonts["Broken"] = dir / "broken.ttf";
    const SharedFont fallback = *Font::load_file(CORVANEL_TEST_FONT);
    FontCache cache(catalog, fallback);

    EXPECT_EQ(cache.font_by_name(std::nullopt), fallback);
    const SharedFont named = cache.font_by_name("Test Sans");
    ASSERT_TRUE(named);
    EXPECT_NE(named, fallback);
    EXPECT_EQ(cache.font_by_name("Test Sans"), named);
    EXPECT_EQ(cache.font_by_name("test sans"), fallback);  // case counts
    EXPECT_EQ(cache.font_by_name("Broken"), fallback);
    EXPECT_EQ(catalog->reads, 3);
    // A font installed later is found only under a name not asked for before.
    catalog->fonts["test sans"] = CORVANEL_TEST_FONT;
    EXPECT_EQ(cache.font_by_name("test sans"), fallback);
    EXPECT_EQ(catalog->reads, 3);

    FontCache none(catalog, nullptr);
    EXPECT_FALSE(none.font_by_name("Missing"));
}

// Fonts by name, the look-up of one name held at a gate until the test opens it.
class GatedFontCatalog final : public platform::FontCatalog {
public:
    explicit GatedFontCatalog(std::string held) : held_(std::move(held)) {}
    std::map<std::string, std::filesystem::path> fonts;

    std::map<std::string, std::filesystem::path> installed_fonts() const override { return fonts; }
    std::optional<std::filesystem::path> font_file(std::string_view name) const override {
        std::unique_lock lock(mutex_);
        ++looked_up_[std::string(name)];
        changed_.notify_all();
        if (name == held_) changed_.wait(lock, [&] { return open_; });
        return FontCatalog::font_file(name);
    }
    std::optional<std::filesystem::path> system_font() const override { return std::nullopt; }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int looked_up(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return looked_up_[name];
    }
    // Waits (a few real seconds at most) until the held name was looked up.
    bool wait_for_held() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return looked_up_[held_] >= 1; });
    }

private:
    const std::string held_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::map<std::string, int> looked_up_;
    bool open_ = false;
};

// A font being loaded (its look-up held up, as on a font folder that stopped answering)
// holds up only the requests for its name, which wait for that one load.
TEST(FontCache, AFontBeingLoadedHoldsUpOnlyTheRequestsForItsName) {
    auto catalog = std::make_shared<GatedFontCatalog>("Slow Sans");
    for (const char* name : {"Test Sans", "Slow Sans", "Other Sans"}) catalog->fonts[name] = CORVANEL_TEST_FONT;
    const SharedFont fallback = *Font::load_file(CORVANEL_TEST_FONT);
    FontCache cache(catalog, fallback);
    const SharedFont loaded = cache.font_by_name("Test Sans");

    auto first = std::async(std::launch::async, [&] { return cache.font_by_name("Slow Sans"); });
    ASSERT_TRUE(catalog->wait_for_held());
    auto second = std::async(std::launch::async, [&] { return cache.font_by_name("Slow Sans"); });
    // A font loaded before, the default font and a font of another name are had meanwhile.
    auto others = std::async(std::launch::async, [&] {
        return std::array{cache.font_by_name("Test Sans"), cache.font_by_name(std::nullopt),
                          cache.font_by_name("Other Sans")};
    });
    const bool meanwhile = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto loads = key_loads();
    for (int i = 0; i < 1000 && loads->waiting_for("font Slow Sans") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t waiting = loads->waiting_for("font Slow Sans");
    catalog->open();
    ASSERT_TRUE(meanwhile);  // had while the slow font was being loaded
    EXPECT_EQ(waiting, 2U);  // the second request for the name waited for the first's load
    const auto had = others.get();
    EXPECT_EQ(had[0], loaded);
    EXPECT_EQ(had[1], fallback);
    EXPECT_TRUE(had[2] && had[2] != fallback && had[2] != loaded);
    const SharedFont slow = first.get();
    EXPECT_TRUE(slow && slow != fallback && slow != loaded);
    EXPECT_EQ(second.get(), slow);
    EXPECT_EQ(catalog->looked_up("Slow Sans"), 1);
    EXPECT_EQ(catalog->looked_up("Test Sans"), 1);
}

TEST(PictureCache, TilesAreCutRowByRowFromThePictureScaledToTheDeck) {
    testing::TempDir data;
    // 3 × 2 keys of 4 pixels: a 12 × 8 picture, every pixel different.
    const Image page = fixtures::pattern(12, 8);
    const auto png = fixtures::png_of(page);
    testing::write_file(data / "page.png",
                        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    PictureCache cache;
    const auto tile = cache.tile(data.path(), "page.png", 3, 2, 4, 4);
    ASSERT_TRUE(tile);
    EXPECT_EQ(*tile, crop(page, 4, 4, 4, 4));
    // Absolute paths replace the data folder: the same file is the same entry.
    EXPECT_EQ(*cache.tile("/elsewhere", data / "page.png", 3, 2, 0, 4), crop(page, 0, 0, 4, 4));
    EXPECT_EQ(cache.size(), 1U);
    // The same name in another data folder is another picture (there, none).
    testing::TempDir other;
    EXPECT_FALSE(cache.tile(other.path(), "page.png", 3, 2, 4, 4));
    // A key past the last row has no pixels; a deck without columns gets nothing.
    EXPECT_TRUE(cache.tile(data.path(), "page.png", 3, 2, 6, 4)->empty());
    EXPECT_FALSE(cache.tile(data.path(), "page.png", 0, 2, 0, 4));

    // On a deck of 6 columns with keys of 95 pixels, key 7 is the second of the second row.
    const auto big = cache.tile(data.path(), "page.png", 6, 2, 7, 95);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width(), 95U);
    const Image scaled = resize_to_cover(page, 570, 190, Filter::triangle);
    EXPECT_EQ(*big, crop(scaled, 95, 95, 95, 95));
}

// Draws every SVG document as a grey picture once the test opens the gate.
class GatedDrawing final : public SvgRasterizer {
public:
    SvgDrawing rasterize(std::span<const std::uint8_t>, std::uint32_t w, std::uint32_t h, SvgPlacement) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        Image picture(w, h, Image::rgba);
        picture.fill(128, 128, 128);
        return SvgDrawing::drawn(std::move(picture));
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_for_calls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= count; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int calls_ = 0;
};

// A page picture being loaded (an SVG drawing that takes until the test lets it go) holds up
// no request for another picture, and a request for the same picture waits for that load
// rather than make it again.
TEST(PictureCache, APictureBeingLoadedHoldsUpOnlyTheRequestsForIt) {
    testing::TempDir data;
    const auto png = fixtures::png_of(fixtures::pattern(12, 8));
    testing::write_file(data / "page.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    testing::write_file(data / "slow.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    auto drawing = std::make_shared<GatedDrawing>();
    install_svg_rasterizer(drawing);
    PictureCache cache;
    std::thread first([&] { EXPECT_TRUE(cache.tile(data.path(), "slow.svg", 3, 2, 0, 4)); });
    ASSERT_TRUE(drawing->wait_for_calls(1));
    std::thread same([&] { EXPECT_TRUE(cache.tile(data.path(), "slow.svg", 3, 2, 1, 4)); });
    auto other = std::async(std::launch::async, [&] { return cache.tile(data.path(), "page.png", 3, 2, 4, 4); });
    const bool meanwhile = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    drawing->open();
    first.join();
    same.join();
    EXPECT_TRUE(meanwhile);  // had while the drawing waited
    EXPECT_TRUE(other.get());
    EXPECT_EQ(drawing->calls(), 1);
    install_svg_rasterizer(in_process_svg_rasterizer());
}

TEST(PictureCache, MissingPicturesAreRememberedAndNineEntriesEmptyTheCache) {
    testing::TempDir data;
    PictureCache cache;
    EXPECT_FALSE(cache.tile(data.path(), "missing.png", 3, 2, 0, 4));
    const auto png = fixtures::png_of(fixtures::pattern(12, 8));
    testing::write_file(data / "missing.png",
                        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    EXPECT_FALSE(cache.tile(data.path(), "missing.png", 3, 2, 0, 4));  // remembered as none
    for (std::uint64_t size = 5; size <= 12; ++size) cache.tile(data.path(), "missing.png", 3, 2, 0, size);
    EXPECT_EQ(cache.size(), 9U);
    // The next request of any kind starts from an empty cache, and now finds the file.
    EXPECT_TRUE(cache.tile(data.path(), "missing.png", 3, 2, 0, 4));
    EXPECT_EQ(cache.size(), 1U);
    // A model asking for an absurd deck gets no picture rather than an allocation.
    EXPECT_FALSE(cache.tile(data.path(), "missing.png", 1ULL << 40, 2, 0, 1ULL << 40));
}

}  // namespace
}  // namespace corvanel::render
