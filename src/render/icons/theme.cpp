/*
 * Looks up a theme's own icons, makes the two built-in themes and knows the names a theme folder
 * may not take.
 */
#include "render/icons/theme.h"

#include "render/icons/text.h"

namespace corvanel::icons {

const std::string* Theme::icon_svg(std::string_view icon_name) const noexcept {
    const auto it = icons.find(icon_name);
    return it == icons.end() ? nullptr : &it->second;
}

ThemePtr builtin_theme(std::string_view name, std::string_view background, std::string_view icon,
                       std::string_view text) {
    // The folder stays unset, which is what makes built_in() true for the result.
    auto theme = std::make_shared<Theme>();
    theme->name = name;
    theme->background = background;
    theme->icon = icon;
    theme->text = text;
    return theme;
}

std::vector<ThemePtr> builtin_themes() {
    // The order matters: ThemeList::names puts "Auto" after the first two entries.
    return {builtin_theme("Dark", "#14171C", "#E9EBEE", "#F0F2F5"),
            builtin_theme("Light", "#EDEFF2", "#1D2129", "#14171C")};
}

bool is_reserved_theme_name(std::string_view name) noexcept {
    for (const std::string_view reserved : {"light", "dark", "auto", "plain"}) {
        if (equal_ascii_no_case(name, reserved)) return true;
    }
    return false;
}

}  // namespace corvanel::icons
