#pragma once
// A theme: the starting look of every key of a profile (colours, and optionally font, title
// placement and sizes, icon size) and the theme's own SVG icons.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::profiles {
// Where a title sits on a key (profiles/records.h).
enum class TitlePos : std::uint8_t;
}  // namespace corvanel::profiles

namespace corvanel::icons {

using profiles::TitlePos;

struct Theme {
    std::string name;
    std::string background;           // "#RRGGBB", upper-case digits
    std::string icon;                 // replaces "currentColor" in glyphs and theme icons
    std::string text;                 // titles and value text
    std::optional<std::string> font;  // an installed font's name; never empty
    std::optional<TitlePos> title_pos;
    std::optional<std::uint16_t> title_size;    // 8 to 48, pixels on a 95-pixel key
    std::optional<std::uint16_t> title_margin;  // 0 to 30
    std::optional<std::uint16_t> icon_size;     // 20 to 100, percent of the key height

    // The theme folder it came from; none for the built-in themes, which is what makes a
    // theme built-in.
    std::optional<std::filesystem::path> folder;
    // SVG icons by lower-cased file stem.
    std::map<std::string, std::string, std::less<>> icons;

    bool built_in() const noexcept { return !folder.has_value(); }
    // The theme's own icon of exactly this name, or nullptr.
    const std::string* icon_svg(std::string_view icon_name) const noexcept;
};

// Themes never change once made; holders share them and keep them alive across reloads.
using ThemePtr = std::shared_ptr<const Theme>;

// A new theme with the given name and colours (taken as they are), nothing else set.
ThemePtr builtin_theme(std::string_view name, std::string_view background, std::string_view icon,
                       std::string_view text);

// "Dark" and "Light".
std::vector<ThemePtr> builtin_themes();

// "light", "dark", "auto" and "plain" in any ASCII letter case, nothing trimmed.
bool is_reserved_theme_name(std::string_view name) noexcept;

}  // namespace corvanel::icons
