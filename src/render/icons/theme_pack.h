#pragma once
// Theme folders: the "packs" folder of the data folder holds one folder per theme, each with
// a "pack.json" and any number of SVG icons. Loading checks every folder; a folder with a
// problem is left out and its problem returned as one log line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "render/icons/theme.h"

namespace corvanel::json {
class Value;
}

namespace corvanel::icons {

// The members of one "pack.json" as read, before they are checked.
struct PackFile {
    std::optional<std::string> name;
    std::string background;
    std::string icon;
    std::string text;
    std::optional<std::string> font;
    std::optional<TitlePos> title_pos;
    std::optional<std::uint16_t> title_size;
    std::optional<std::uint16_t> title_margin;
    std::optional<std::uint16_t> icon_size;

    bool operator==(const PackFile&) const = default;
};

// Reads the text of a "pack.json" with the strict JSON reader; the error is the reader's
// message with its line and column.
tl::expected<PackFile, std::string> read_pack_file(std::string_view text);
// The same members from a value the editor sent; the error is the reader's reason.
tl::expected<PackFile, std::string> pack_file_from_value(const json::Value& value);

// The stored form of one colour ("#" and upper-case digits), or the problem naming the member
// and quoting the value as it stood.
tl::expected<std::string, std::string> parse_theme_colour(std::string_view member, std::string_view value);

// A finished theme (no folder, no icons) from the members of a "pack.json" whose name has
// already been settled, or the first problem found.
tl::expected<Theme, std::string> theme_from_file(const PackFile& file);

// An SVG file of a theme folder becomes an icon when its extension is "svg" in any case, it
// is smaller than this, its stem is valid UTF-8 and its content reads as UTF-8.
inline constexpr std::uintmax_t kMaxThemeIconBytes = 262'144;

// The largest "pack.json" that is read; a theme's record is a few hundred bytes, so a larger
// file is taken as no pack.json at all.
inline constexpr std::uint64_t kMaxPackFileBytes = 1u << 20;

struct LoadedThemes {
    std::vector<ThemePtr> themes;       // "Dark", "Light", then every loadable theme folder
    std::vector<std::string> problems;  // one per theme folder left out, in folder order
};

// Reads every theme folder of the packs folder, in byte order of the folder names. A missing
// or unreadable packs folder gives the built-in themes and no problems.
LoadedThemes load_themes(const std::filesystem::path& packs_folder);

// The "README.txt" written into the packs folder.
const std::string& packs_readme();

// Makes the packs folder when it is missing and writes its README.txt, replacing any earlier
// copy; the error is one sentence for the user.
tl::expected<void, std::string> write_packs_readme(const std::filesystem::path& packs_folder);

}  // namespace corvanel::icons
