// The starter profile, the first thing every user sees, reads well under every built-in
// theme: each key's title against its key colour at least 4.5:1 (WCAG's level for text),
// its icon at least 3:1 (WCAG's level for graphics), and room for its icon under a title.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "profiles/profile_json.h"
#include "profiles/storage.h"
#include "render/compose.h"
#include "render/icons/theme.h"
#include "render/key_look.h"

namespace corvanel::testing {
namespace {

using render::Rgb;

// A key's own colour, else the theme's (none: the program's defaults, as under "Plain").
Rgb colour(const json::Boxed<std::string>& own, const std::string* theme, Rgb fallback) {
    const auto parsed = render::parse_key_colour(own ? std::optional<std::string>(*own) : std::nullopt);
    if (parsed) return *parsed;
    if (theme) return render::parse_key_colour(*theme).value_or(fallback);
    return fallback;
}

TEST(StarterProfile, ReadsWellUnderEveryBuiltInTheme) {
    const auto starter = profiles::profile_from_text(profiles::starter_profile_text());
    ASSERT_TRUE(starter) << starter.error();
    auto themes = icons::builtin_themes();
    themes.push_back(nullptr);  // "Plain": no theme at all
    for (const auto& theme : themes) {
        const std::string name = theme ? theme->name : "Plain";
        for (const auto& page : starter->pages) {
            for (const auto& [pos, key] : page.keys) {
                SCOPED_TRACE(name + ", page " + page.name + ", key " + std::to_string(pos) + " " + key.title);
                const Rgb background = colour(key.color, theme ? &theme->background : nullptr, render::fallback_background);
                const Rgb title = colour(key.text_color, theme ? &theme->text : nullptr, render::fallback_text);
                const Rgb icon = colour(key.icon_color, theme ? &theme->icon : nullptr, render::fallback_text);
                EXPECT_GE(render::contrast_ratio(title, background), 4.5);
                EXPECT_GE(render::contrast_ratio(icon, background), 3.0);
                // A key picture has room for one line of title under its icon.
                EXPECT_EQ(key.title.find('\n'), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace corvanel::testing
