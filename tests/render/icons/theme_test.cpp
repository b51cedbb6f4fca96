/*
 * Checks the icon theme code from single colour strings up to the list that readers share. Colour
 * parsing and the conversion of a pack file give either a value or an error text, and the tests
 * compare both. The ThemeListTest cases get a new list and a settable colour scheme for each test,
 * so a replace or a scheme change in one can't reach the next. The readme and the white-space
 * trimmer are checked on their own at the end.
 */
#include "render/icons/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/desktop/color_scheme.h"
#include "profiles/records.h"
#include "render/icons/text.h"
#include "render/icons/theme_list.h"
#include "render/icons/theme_pack.h"

namespace corvanel::icons {
namespace {

using platform::ColorScheme;

TEST(ThemeColour, IsStoredTrimmedWithUpperCaseDigits) {
    EXPECT_EQ(parse_theme_colour("background", "  #a1b2c3\t"), "#A1B2C3");
    // These two spaces take two and three bytes in UTF-8, so the trim has to work on whole
    // characters, not on single bytes.
    EXPECT_EQ(parse_theme_colour("background", "\u00A0#00ff7F\u3000"), "#00FF7F");
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"icon", "blue"},     {"background", "#abc"}, {"text", "# a1b2c3"},
        {"text", "#a1b2c3d"}, {"text", ""},           {"icon", " #GGGGGG "},
    };
    for (const auto& [member, value] : bad) {
        // The message quotes the value as it was given: " #GGGGGG " keeps both its spaces there,
        // although the parse itself trims.
        EXPECT_EQ(
            parse_theme_colour(member, value).error(),
            "The " + std::string(member) + " colour \"" + std::string(value) + "\" isn't a #RRGGBB colour");
    }
    EXPECT_EQ(parse_theme_colour("icon", "blue").error(), "The icon colour \"blue\" isn't a #RRGGBB colour");
}

TEST(ThemeFromFile, TrimsClampsAndChecksColoursInOrder) {
    PackFile file;
    file.name = "  Midnight ";
    file.background = " #101418 ";
    file.icon = "#7dd3fc";
    file.text = "#F0F2F5";
    file.font = "  Segoe UI Bold ";
    file.title_pos = TitlePos::Bottom;
    // Each number lies just outside its range or well below it: 3 is raised to 8, 31 lowered to 30
    // and 101 lowered to 100.
    file.title_size = 3;
    file.title_margin = 31;
    file.icon_size = 101;
    auto theme = theme_from_file(file);
    ASSERT_TRUE(theme) << theme.error();
    EXPECT_EQ(theme->name, "Midnight");
    EXPECT_EQ(theme->background, "#101418");
    EXPECT_EQ(theme->icon, "#7DD3FC");
    EXPECT_EQ(theme->font, "Segoe UI Bold");
    EXPECT_EQ(theme->title_pos, TitlePos::Bottom);
    EXPECT_EQ(theme->title_size, 8);
    EXPECT_EQ(theme->title_margin, 30);
    EXPECT_EQ(theme->icon_size, 100);
    EXPECT_TRUE(theme->built_in());  // no folder yet: load_themes adds it

    // Now the other ends: 200 is lowered to 48 and an icon size of 0 raised to 20, while a margin
    // of 0 is in range and stays. A font of white space alone counts as no font.
    file.title_size = 200;
    file.title_margin = 0;
    file.icon_size = 0;
    file.font = " \t ";
    theme = theme_from_file(file);
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->title_size, 48);
    EXPECT_EQ(theme->title_margin, 0);
    EXPECT_EQ(theme->icon_size, 20);
    EXPECT_FALSE(theme->font);

    // Both colours are bad, but the error names only the icon: it is checked before the text, and
    // the first failure ends the conversion.
    file.icon = "red";
    file.text = "green";
    EXPECT_EQ(theme_from_file(file).error(), "The icon colour \"red\" isn't a #RRGGBB colour");
}

TEST(ReservedThemeNames, AreFourWordsInAnyAsciiCase) {
    for (const auto* name : {"light", "DARK", "Auto", "pLaIn"})
        EXPECT_TRUE(is_reserved_theme_name(name)) << name;
    // Near misses: the name is compared whole and untrimmed, so an outer space, an inner space or
    // extra letters make it an ordinary name.
    for (const auto* name : {"auto ", " dark", "Darker", "", "plains", "Li ght"}) {
        EXPECT_FALSE(is_reserved_theme_name(name)) << name;
    }
}

TEST(BuiltinThemes, AreDarkAndLight) {
    // The order matters beyond this test: the list tests below pass element 0 as Dark and element
    // 1 as Light.
    const auto themes = builtin_themes();
    ASSERT_EQ(themes.size(), 2u);
    const Theme& dark = *themes[0];
    EXPECT_EQ(dark.name, "Dark");
    EXPECT_EQ(std::tie(dark.background, dark.icon, dark.text), std::tie("#14171C", "#E9EBEE", "#F0F2F5"));
    const Theme& light = *themes[1];
    EXPECT_EQ(light.name, "Light");
    EXPECT_EQ(std::tie(light.background, light.icon, light.text), std::tie("#EDEFF2", "#1D2129", "#14171C"));
    for (const auto& t : themes) {
        EXPECT_TRUE(t->built_in());
        EXPECT_TRUE(t->icons.empty());
        EXPECT_FALSE(t->font || t->title_pos || t->title_size || t->title_margin || t->icon_size);
    }
}

// Copies a built-in theme so that a folder can be set on it. The folder is only a string, nothing
// is made on disk, and the fixed colours let a test recognise the theme later.
ThemePtr folder_theme(std::string name) {
    auto theme = std::make_shared<Theme>(*builtin_theme(name, "#000000", "#111111", "#222222"));
    theme->folder = "/packs/" + name;
    return theme;
}

class ThemeListTest : public ::testing::Test {
protected:
    // Must stay declared before list_, which is constructed from it; the tests keep this pointer
    // to change the scheme under a living list.
    std::shared_ptr<platform::SettableColorScheme> scheme_ =
        std::make_shared<platform::SettableColorScheme>();
    ThemeList list_{scheme_};
};

TEST_F(ThemeListTest, StartsWithTheBuiltInThemes) {
    EXPECT_EQ(list_.names(), (std::vector<std::string>{"Dark", "Light", "Auto"}));
    // Three names but two themes: Auto is a name that find resolves, not a theme of its own.
    EXPECT_EQ(list_.themes().size(), 2u);
}

TEST_F(ThemeListTest, FindsByNameIgnoringAsciiCase) {
    list_.replace(
        {builtin_themes()[0], builtin_themes()[1], folder_theme("Midnight"), folder_theme("Ünïcode")});
    // Auto wasn't among the themes passed in; the list puts it after the built-in ones and before
    // those from folders.
    EXPECT_EQ(list_.names(), (std::vector<std::string>{"Dark", "Light", "Auto", "Midnight", "Ünïcode"}));
    EXPECT_EQ(list_.find("light")->name, "Light");
    EXPECT_EQ(list_.find("MIDNIGHT")->name, "Midnight");
    EXPECT_EQ(list_.find("üNÏCODE"), nullptr);  // only ASCII letters fold
    // Ü and ï are written as in the stored name and only ASCII letters differ in case, so this one
    // matches.
    EXPECT_EQ(list_.find("ÜNïCODE")->name, "Ünïcode");
    EXPECT_EQ(list_.find("Ünïcode")->name, "Ünïcode");
    EXPECT_EQ(list_.find("Plain"), nullptr);
    EXPECT_EQ(list_.find("Midnight "), nullptr);
    EXPECT_EQ(list_.find(""), nullptr);
}

TEST_F(ThemeListTest, AutoFollowsTheDesktop) {
    const std::pair<ColorScheme, std::string_view> cases[] = {
        {ColorScheme::light, "Light"}, {ColorScheme::dark, "Dark"}, {ColorScheme::no_preference, "Dark"}};
    for (const auto& [scheme, expected] : cases) {
        // No replace follows the change, so find has to consult the scheme at each call. It
        // returns the theme Auto stands for, under that theme's own name.
        scheme_->set(scheme);
        for (const auto* name : {"Auto", "AUTO", "auto"}) {
            const auto theme = list_.find(name);
            ASSERT_NE(theme, nullptr);
            EXPECT_EQ(theme->name, expected) << name;
        }
    }
    scheme_->set(ColorScheme::light);
    EXPECT_EQ(list_.find("auto "), nullptr);
    EXPECT_EQ(list_.find("light")->name, "Light");
}

TEST_F(ThemeListTest, AReferenceOutlivesTheReloadThatDropsItsTheme) {
    list_.replace({builtin_themes()[0], builtin_themes()[1], folder_theme("Midnight")});
    // The pointer shares ownership of the theme, so its name and colour stay readable after the
    // list has dropped it.
    const auto held = list_.find("Midnight");
    list_.replace(builtin_themes());
    EXPECT_EQ(list_.find("Midnight"), nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->name, "Midnight");
    EXPECT_EQ(held->background, "#000000");
}

TEST_F(ThemeListTest, ReadersAndReloadsRunTogether) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            list_.replace({builtin_themes()[0], builtin_themes()[1], folder_theme("T" + std::to_string(i))});
        }
        stop = true;
    });
    while (!stop) {
        ASSERT_NE(list_.find("Dark"), nullptr);
        const auto names = list_.names();
        // Three names before the first replace, four after it, because each call swaps the whole
        // list. Any other count would mean a reader saw a list half changed.
        ASSERT_TRUE(names.size() == 3 || names.size() == 4);
    }
    writer.join();
    // Read only after the join, when the last replace (i = 199) is surely done; the folder theme
    // comes last, behind Auto.
    EXPECT_EQ(list_.names().back(), "T199");
}

TEST(PacksReadme, HasTwentyLinesWithTheLinuxFontWording) {
    const std::string_view readme = packs_readme();
    // 1,358 bytes with the Windows font wording, which two texts replace.
    EXPECT_EQ(readme.size(), 1358u - std::string_view("an installed font by its Windows name").size() -
                                 std::string_view("Segoe UI Bold").size() +
                                 std::string_view("an installed font by its full name").size() +
                                 std::string_view("DejaVu Sans Bold").size());
    EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 20);
    // Counting '\n' would pass with "\r\n" line ends too, so '\r' is ruled out separately.
    EXPECT_EQ(readme.find('\r'), std::string_view::npos);
    EXPECT_TRUE(readme.starts_with("Corvanel themes\n\nEach folder here is a theme."));
    EXPECT_NE(readme.find("      \"font\": \"DejaVu Sans Bold\", \"titlePos\""), std::string_view::npos);
    EXPECT_NE(
        readme.find("\n    font         an installed font by its full name; Corvanel's own font when left "
                    "out\n"),
        std::string_view::npos);
    EXPECT_TRUE(readme.ends_with("Corvanel notices changes within a few seconds.\n"));
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\n\r\v\f x y \u2003\u00A0"), "x y");
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // a zero-width space is not white space
    // Bytes that aren't valid UTF-8 are kept and end the trim. \xC2 alone is the first byte of a
    // no-break space, but half a character isn't white space.
    EXPECT_EQ(trim_white_space("\xFF x \xC2"), "\xFF x \xC2");
    EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace corvanel::icons
