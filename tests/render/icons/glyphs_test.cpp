/*
 * Checks the built-in table of SVG glyphs and the functions that search it, merge it with a theme
 * or choose a glyph for an action. The first tests pin the order of the table and the text form of
 * its entries, because later ones take glyphs() and builtin_glyph() as the reference for lookups,
 * picker lists and the tag index. The last group goes from an action to a glyph name and then
 * looks that name up in the table.
 */
#include "render/icons/glyphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "profiles/records.h"
#include "render/icons/theme.h"

namespace corvanel::icons {
namespace {

constexpr std::string_view kRoot =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
    "fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\" >";

// Each name must be strictly less than the next, which rules out duplicates as well as disorder.
// In byte order a hyphen sorts before digits, and digits before letters.
TEST(GlyphSet, HoldsTheNamedGlyphsInByteOrder) {
    const auto table = glyphs();
    // The count is exact, so adding or removing a glyph means changing it here. It also guards
    // front() and back(), which need a non-empty table.
    ASSERT_EQ(table.size(), 227u);
    EXPECT_EQ(table.front().name, "activity");
    EXPECT_EQ(table.back().name, "zap-off");
    const std::regex name_form("[a-z0-9-]+");
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_TRUE(std::regex_match(std::string(table[i].name), name_form)) << table[i].name;
        if (i > 0) {
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
    }
}

// Every glyph has the one root form, one line, outline shapes only, and no colour other than
// currentColor, so the key renderer can recolour it by plain text replacement.
TEST(GlyphSet, EveryGlyphHasTheNormalisedForm) {
    // Group 1 is the slash of a closing tag, group 2 the element name, group 3 the rest. A
    // self-closing slash lands in group 3, so a separate closing tag leaves that group empty and
    // fails the check below.
    const std::regex element("<(/?)([a-z]+)([^>]*)>");
    const std::set<std::string> shapes{"path", "circle", "rect", "line", "ellipse", "polyline"};
    for (const auto& glyph : glyphs()) {
        SCOPED_TRACE(std::string(glyph.name));
        const std::string svg(glyph.svg);
        EXPECT_EQ(svg.rfind(kRoot, 0), 0u);
        EXPECT_TRUE(svg.ends_with("</svg>\r\n"));
        EXPECT_EQ(svg.find('\n'), svg.size() - 1);
        // The shortest glyph sits exactly on the lower bound: minus has 182 bytes of root, 20 of
        // path and 8 of ending, together 210.
        EXPECT_GE(svg.size(), 210u);
        EXPECT_LE(svg.size(), 680u);
        // The 8 bytes cut from the end are the closing tag's six plus CR LF. For minus that leaves
        // 210 - 182 - 8 = 20 bytes, the path element alone.
        const std::string body = svg.substr(kRoot.size(), svg.size() - kRoot.size() - 8);
        std::size_t shapes_seen = 0;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), element); it != std::sregex_iterator();
             ++it) {
            EXPECT_TRUE(shapes.contains((*it)[2].str())) << (*it)[0];
            EXPECT_TRUE((*it)[3].str().ends_with("/")) << "not self-closing: " << (*it)[0];
            ++shapes_seen;
        }
        EXPECT_GT(shapes_seen, 0u);
        // This scans the root as well as the body. Attributes such as stroke-width aren't matched,
        // since the equals sign must come directly after the word.
        const std::regex colour("(fill|stroke|color)=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), colour); it != std::sregex_iterator();
             ++it) {
            const auto value = (*it)[2].str();
            EXPECT_TRUE(value == "currentColor" || value == "none") << (*it)[0];
        }
    }
}

TEST(GlyphSet, SampleGlyphsMatchTheirSource) {
    EXPECT_EQ(builtin_glyph("minus"), std::string(kRoot) + "<path d=\"M5 12h14\"/></svg>\r\n");
    EXPECT_EQ(builtin_glyph("x"),
              std::string(kRoot) + "<path d=\"M18 6 6 18\"/><path d=\"m6 6 12 12\"/></svg>\r\n");
    // palette is the glyph with filled dots.
    const auto palette = builtin_glyph("palette");
    ASSERT_TRUE(palette);
    // The root sets fill to none, so the dot carries its own fill. Being currentColor, it is
    // recoloured along with the strokes.
    EXPECT_NE(palette->find("<circle cx=\"13.5\" cy=\"6.5\" r=\".5\" fill=\"currentColor\"/>"),
              std::string_view::npos);
}

// Names are matched without folding case or trimming. The empty name sorts before the first glyph
// and zzz after zap-off, so a miss is tried at both ends of the table.
TEST(GlyphSet, LookupIsExact) {
    EXPECT_TRUE(builtin_glyph("keyboard"));
    EXPECT_FALSE(builtin_glyph("Keyboard"));
    EXPECT_FALSE(builtin_glyph("keyboard "));
    EXPECT_FALSE(builtin_glyph(""));
    EXPECT_FALSE(builtin_glyph("zzz"));
}

// A theme icon hides the built-in glyph of the same name, and a name the theme lacks falls through
// to the table. Case counts in both places, so Play finds neither play. A null theme is allowed
// and leaves the table alone.
TEST(GlyphSet, ThemeIconsComeFirst) {
    Theme theme;
    theme.icons["play"] = "<svg>theme play</svg>";
    theme.icons["logo"] = "<svg>logo</svg>";
    EXPECT_EQ(glyph_svg(&theme, "play"), "<svg>theme play</svg>");
    EXPECT_EQ(glyph_svg(&theme, "logo"), "<svg>logo</svg>");
    EXPECT_EQ(glyph_svg(&theme, "keyboard"), builtin_glyph("keyboard"));
    EXPECT_FALSE(glyph_svg(&theme, "Play"));
    EXPECT_FALSE(glyph_svg(nullptr, "logo"));
    EXPECT_EQ(glyph_svg(nullptr, "play"), builtin_glyph("play"));
}

// Two theme icons add only one entry, 227 + 1 = 228, because play replaces the built-in play while
// logo is new. The order of the two isn't checked, hence the set.
TEST(GlyphSet, APickerListsThemeIconsFirstThenTheRest) {
    Theme theme;
    theme.icons["play"] = "<svg>theme play</svg>";
    theme.icons["logo"] = "<svg>logo</svg>";
    const auto list = theme_glyphs(&theme);
    ASSERT_EQ(list.size(), glyphs().size() + 1);
    std::set<std::string_view> first{list[0].name, list[1].name};
    EXPECT_EQ(first, (std::set<std::string_view>{"play", "logo"}));
    EXPECT_EQ(list[2].name, "activity");
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Glyph& g) { return g.name == "play"; }), 1);
    EXPECT_EQ(theme_glyphs(nullptr).size(), glyphs().size());
}

TEST(GlyphTagIndex, IsCompactJsonWithEveryGlyphInOrder) {
    const auto text = glyph_tag_index();
    const auto index = json::parse(text);
    ASSERT_TRUE(index) << index.error().message;
    ASSERT_TRUE(index->is_object());
    const auto& members = index->as_object();
    ASSERT_EQ(members.size(), glyphs().size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].name, glyphs()[i].name);
        ASSERT_TRUE(members[i].value.is_array()) << members[i].name;
        for (const auto& tag : members[i].value.as_array()) EXPECT_TRUE(tag.is_string()) << members[i].name;
    }
    EXPECT_EQ(json::to_compact(*index), text);  // no white space outside strings

    // A glyph without tags still has an entry: building-2 maps to an empty list, and at() would
    // throw if it were absent.
    const auto tags = glyph_tags();
    ASSERT_EQ(tags.size(), glyphs().size());
    const auto& activity = tags.at("activity");
    ASSERT_GE(activity.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(activity.begin(), activity.begin() + 4),
              (std::vector<std::string>{"pulse", "action", "motion", "movement"}));
    EXPECT_TRUE(tags.at("building-2").empty());
}

// An empty name and nullopt are different answers: obs stats gives a name that is present but
// empty, wait gives none at all. Details are matched by exact case, so page with next gives
// chevron-right but with Next falls back to file.
TEST(DefaultGlyph, FollowsTheActionTable) {
    struct Case {
        ActionGlyphKey action;
        std::optional<std::string_view> glyph;
    };
    const Case cases[] = {
        {{"hotkey"}, "keyboard"},
        {{"website"}, "globe"},
        {{"app"}, "app-window"},
        {{"open"}, "folder-open"},
        {{"run"}, "terminal"},
        {{"media", "playPause"}, "play"},
        {{"media", "mute"}, "volume-x"},
        {{"media", "volumeDown"}, "volume-1"},
        {{"stopSounds"}, "volume-x"},
        {{"page", "next"}, "chevron-right"},
        {{"page", "Next"}, "file"},
        {{"page", "previous"}, "chevron-left"},
        {{"page", "back"}, "undo-2"},
        {{"page", ""}, "file"},
        {{"window", "snapRight"}, "columns-2"},
        {{"window", "onTop"}, "map-pin"},
        {{"kill", "", false}, "x"},
        {{"kill", "", true}, "repeat"},
        {{"obs", "stats"}, ""},
        {{"obs", "replayBuffer"}, "history"},
        {{"obs", "source"}, "eye"},
        {{"profile"}, "layers"},
        {{"audioInput"}, "mic-vocal"},
        {{"voicemeeter"}, "sliders-horizontal"},
        {{"sound"}, "audio-lines"},
        {{"wait"}, std::nullopt},
        {{"clock"}, std::nullopt},
        {{"script"}, std::nullopt},
        {{"claudeUsage"}, std::nullopt},
        {{"unsupported"}, std::nullopt},
        {{"pageIndicator"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_glyph(c.action), c.glyph) << c.action.type << " " << c.action.detail;
    }
}

TEST(DefaultGlyph, ReadsTheProfilesActionRecords) {
    using K = profiles::ActionKinds;
    using O = profiles::ObsActionKinds;
    // An OBS action sits one level down, inside an ObsKey, so it needs both wrappers to become an
    // Action.
    const auto obs = [](profiles::ObsAction action) {
        profiles::ObsKey key;
        key.action = std::move(action);
        return profiles::Action(key);
    };
    const std::pair<profiles::Action, std::optional<std::string_view>> cases[] = {
        {profiles::Action(K::Hotkey{}), "keyboard"},
        {profiles::Action(K::Media{profiles::MediaKey::Mute}), "volume-x"},
        {profiles::Action(K::Media{profiles::MediaKey::VolumeUp}), "volume-2"},
        {profiles::Action(K::Page{"Next"}), "file"},
        {profiles::Action(K::Page{"back"}), "undo-2"},
        {profiles::Action(K::Window{profiles::WindowOp::NextMonitor}), "monitor"},
        {profiles::Action(K::Kill{"app", true}), "repeat"},
        {profiles::Action(K::Kill{"app", false}), "x"},
        {obs(O::Stats{}), ""},
        {obs(O::SaveReplay{}), "save"},
        {profiles::Action(K::StopSounds{}), "volume-x"},
        {profiles::Action(K::Wait{}), std::nullopt},
        {profiles::Action(K::Unsupported{}), std::nullopt},
    };
    for (const auto& [action, glyph] : cases) {
        // The failure message finds the type name by variant index, so action_type_names has to
        // keep the order of the variant's alternatives.
        EXPECT_EQ(default_glyph(action), glyph) << profiles::action_type_names[action.as_variant().index()];
    }
}

// Every glyph the table can give (the empty OBS statistics name aside) is a built-in glyph.
TEST(DefaultGlyph, NamesOnlyBuiltInGlyphs) {
    // These are looked up by type alone. A kind without a glyph, such as wait, can't be listed,
    // because the ASSERT below requires a name.
    const std::string_view kinds[] = {"hotkey",     "website",    "app",         "open",       "run",
                                      "text",       "multi",      "click",       "scroll",     "layer",
                                      "brightness", "profile",    "audioOutput", "audioInput", "micMute",
                                      "pushToTalk", "nowPlaying", "volume",      "clip",       "voicemeeter",
                                      "sound",      "stopSounds", "page",        "kill"};
    const std::pair<std::string_view, std::string_view> detailed[] = {
        {"media", "playPause"}, {"media", "next"},         {"media", "previous"},   {"media", "stop"},
        {"media", "mute"},      {"media", "volumeUp"},     {"media", "volumeDown"}, {"page", "next"},
        {"page", "previous"},   {"page", "back"},          {"window", "snapLeft"},  {"window", "maximize"},
        {"window", "minimize"}, {"window", "nextMonitor"}, {"obs", "scene"},        {"obs", "transition"},
        {"obs", "studioMode"},  {"obs", "record"},         {"obs", "pauseRecord"},  {"obs", "stream"},
        {"obs", "saveReplay"},  {"obs", "virtualCam"},     {"obs", "mute"},         {"obs", "hotkey"},
        {"obs", "filter"},      {"obs", "media"},          {"obs", "screenshot"},   {"obs", "vendor"}};
    for (const auto kind : kinds) {
        const auto glyph = default_glyph({kind});
        ASSERT_TRUE(glyph) << kind;
        EXPECT_TRUE(builtin_glyph(*glyph)) << kind << " -> " << *glyph;
    }
    for (const auto& [kind, detail] : detailed) {
        const auto glyph = default_glyph({kind, detail});
        ASSERT_TRUE(glyph) << kind << " " << detail;
        EXPECT_TRUE(builtin_glyph(*glyph)) << kind << " " << detail << " -> " << *glyph;
    }
    // kill answers repeat instead of x when its flag is true, so that name is looked up on its
    // own.
    EXPECT_TRUE(builtin_glyph(*default_glyph({"kill", "", true})));
}

}  // namespace
}  // namespace corvanel::icons
