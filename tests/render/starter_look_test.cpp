// The starter profile, the first thing every user sees, reads well under every built-in
// theme: each key's title against its key colour at least 4.5:1 (WCAG's level for text),
// its icon at least 3:1 (WCAG's level for graphics), and room for its icon under a title.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

double luminance(Rgb c) {
    const auto channel = [](std::uint8_t v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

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
                EXPECT_GE(contrast(title, background), 4.5);
                EXPECT_GE(contrast(icon, background), 3.0);
                // A key picture has room for one line of title under its icon.
                EXPECT_EQ(key.title.find('\n'), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace corvanel::testing
