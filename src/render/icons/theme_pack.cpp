/*
 * Turns the folders under "packs" into themes and writes the readme that explains them.
 * load_themes starts from the built-in themes, sorts the folders and loads them one by one, each
 * checked against the names already taken. A folder's pack.json becomes a PackFile,
 * theme_from_file makes that a checked Theme, and the folder path and SVG icons are added last. A
 * folder that fails becomes one problem line and doesn't stop the others.
 */
#include "render/icons/theme_pack.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "json/utf8.h"
#include "platform/base/files.h"
#include "platform/base/linux_wording.h"
#include "platform/base/read_file.h"
#include "render/icons/text.h"

namespace corvanel::icons {
namespace {

namespace fs = std::filesystem;

// Text allocated by GLib has to be released with g_free, not with delete.
struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GlibText = std::unique_ptr<gchar, GFreeDeleter>;

using json::is_valid_utf8;
using json::lossy_utf8;

// Full Unicode lower-casing of UTF-8 text.
std::string lower_case(std::string_view text) {
    // The length is passed because a view need not end in a zero byte. GLib expects valid UTF-8
    // here, so callers must check that first.
    const GlibText lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
    return lower.get();
}

std::optional<std::string> read_whole_file(const fs::path& file, std::uint64_t max_bytes) {
    auto bytes = platform::read_regular_file_bytes(file, max_bytes);
    // The reason for a failed read is dropped; callers treat every failure alike.
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The file's extension without the dot, as the last dot of the name begins it; a name whose
// only dot is its first character has none.
std::string_view extension_of(std::string_view file_name) {
    // "play.old.svg" gives "svg", while ".svg" gives nothing, so a file of that name can't become
    // an icon with an empty name.
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return file_name.substr(dot + 1);
}

// The theme folder's SVG icons, by lower-cased stem; a later file of the listing replaces an
// earlier one of the same name.
tl::expected<std::map<std::string, std::string, std::less<>>, std::string> read_icons(
    const fs::path& folder) {
    std::map<std::string, std::string, std::less<>> icons;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that can't be listed fails the whole theme, whereas a single unsuitable file below
    // is just skipped.
    if (ec) return tl::unexpected(ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(ec.message());
        const std::string file_name = it->path().filename().native();
        if (!equal_ascii_no_case(extension_of(file_name), "svg")) continue;
        std::error_code type_ec;
        // Regular files only: a link could lead anywhere.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
        const auto size = it->file_size(type_ec);
        // The limit itself is already too large, so the biggest icon accepted is one byte smaller.
        // The read below is given that same bound, because the file may have grown since its size
        // was taken.
        if (type_ec || size >= kMaxThemeIconBytes) continue;
        // The extension matched, so the name is known to contain a dot and rfind can't fail. The
        // stem is a view into file_name.
        const std::string_view stem(file_name.data(), file_name.rfind('.'));
        // This must come before lower_case, which needs valid UTF-8.
        if (!is_valid_utf8(stem)) continue;
        auto svg = read_whole_file(it->path(), kMaxThemeIconBytes - 1);
        if (!svg || !is_valid_utf8(*svg)) continue;
        // "Mic.SVG" is stored as "mic". Look-ups compare names exactly, so without the
        // lower-casing it would not replace the built-in "mic" glyph.
        icons.insert_or_assign(lower_case(stem), std::move(*svg));
    }
    return icons;
}

// One theme folder, or its problem (without the folder's path).
tl::expected<ThemePtr, std::string> load_theme_folder(const fs::path& folder,
                                                      const std::vector<ThemePtr>& loaded) {
    const auto text = read_whole_file(folder / "pack.json", kMaxPackFileBytes);
    // A missing, oversized or unreadable file and one that isn't UTF-8 all give this same message.
    if (!text || !is_valid_utf8(*text)) return tl::unexpected(std::string("it has no pack.json"));
    auto file = read_pack_file(*text);
    if (!file) return tl::unexpected(fmt::format("pack.json: {}", file.error()));
    // The folder's name has to be filled in before theme_from_file, which would otherwise produce
    // an empty name. A name of nothing but white space counts as missing.
    if (!file->name || trim_white_space(*file->name).empty()) {
        file->name = lossy_utf8(folder.filename().native());
    }
    auto icons = read_icons(folder);
    if (!icons) return tl::unexpected(std::move(icons.error()));
    auto theme = theme_from_file(*file);
    if (!theme) return tl::unexpected(std::move(theme.error()));
    // The loaded list holds the built-in themes and every folder accepted so far, so the first
    // folder to use a name keeps it. The reserved check is still needed for "auto" and "plain",
    // which are not themes in that list.
    const bool taken = is_reserved_theme_name(theme->name) ||
                       std::any_of(loaded.begin(), loaded.end(), [&](const ThemePtr& t) {
                           return equal_ascii_no_case(t->name, theme->name);
                       });
    if (taken) return tl::unexpected(fmt::format("there's already a theme called {}", theme->name));
    // Setting the folder is what makes built_in() false for this theme.
    theme->folder = folder;
    theme->icons = std::move(*icons);
    return std::make_shared<const Theme>(std::move(*theme));
}

}  // namespace

tl::expected<std::string, std::string> parse_theme_colour(std::string_view member, std::string_view value) {
    // Surrounding white space is accepted and the digits come out in upper case: " #7dd3fc "
    // becomes "#7DD3FC". The message on failure quotes the value as it was given.
    if (const auto rgb = parse_hex_colour(trim_white_space(value))) {
        return fmt::format("#{:02X}{:02X}{:02X}", (*rgb)[0], (*rgb)[1], (*rgb)[2]);
    }
    return tl::unexpected(fmt::format("The {} colour \"{}\" isn't a #RRGGBB colour", member, value));
}

tl::expected<Theme, std::string> theme_from_file(const PackFile& file) {
    Theme theme;
    // The trimmed view points into the temporary that value_or returns, so it must be copied into
    // the theme within this same statement.
    theme.name = trim_white_space(file.name.value_or(""));
    // Each row pairs a member's name with its text and its place in the theme. The first bad
    // colour ends the work, so one problem is reported even if several are wrong.
    for (const auto& [member, value, out] :
         {std::tuple{"background", &file.background, &theme.background},
          std::tuple{"icon", &file.icon, &theme.icon}, std::tuple{"text", &file.text, &theme.text}}) {
        auto colour = parse_theme_colour(member, *value);
        if (!colour) return tl::unexpected(std::move(colour.error()));
        *out = std::move(*colour);
    }
    if (file.font) {
        const auto font = trim_white_space(*file.font);
        // A blank font is treated as left out, which keeps the rule that a theme's font is never
        // empty.
        if (!font.empty()) theme.font = std::string(font);
    }
    const auto clamp = [](std::optional<std::uint16_t> v, std::uint16_t lo, std::uint16_t hi) {
        // A missing value stays missing, so the default still applies, and one out of range moves
        // to the nearest limit instead of failing: a title size of 200 becomes 48 and one of 3
        // becomes 8.
        return v ? std::optional<std::uint16_t>(std::clamp(*v, lo, hi)) : std::nullopt;
    };
    theme.title_size = clamp(file.title_size, 8, 48);
    theme.title_margin = clamp(file.title_margin, 0, 30);
    theme.icon_size = clamp(file.icon_size, 20, 100);
    theme.title_pos = file.title_pos;
    return theme;
}

LoadedThemes load_themes(const fs::path& packs_folder) {
    LoadedThemes result{builtin_themes(), {}};
    std::error_code ec;
    fs::directory_iterator it(packs_folder, ec);
    // A packs folder that is missing or can't be opened leaves just the built-in themes, with no
    // problem reported.
    if (ec) return result;
    std::vector<fs::path> folders;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // A link is not a theme folder: it could lead anywhere.
        const auto status = it->symlink_status(type_ec);
        if (!type_ec && fs::is_directory(status)) folders.push_back(it->path());
    }
    // Directory listings come in no fixed order. Sorting makes the theme order, and which of two
    // folders with the same theme name wins, the same on every load. The order is by bytes, so
    // "Zed" comes before "amber".
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& folder : folders) {
        auto theme = load_theme_folder(folder, result.themes);
        if (theme) {
            result.themes.push_back(std::move(*theme));
        } else {
            result.problems.push_back(fmt::format("{}: {}", lossy_utf8(folder.native()), theme.error()));
        }
    }
    return result;
}

// The ranges in this text repeat the limits in theme_from_file and must change together with them.
// Doubled braces are how the format string writes a literal brace; the two single pairs take the
// example font and the wording about fonts.
const std::string& packs_readme() {
    namespace wording = platform::linux_wording;
    // Never destroyed: the watcher threads, which are never joined, may write it while the
    // process ends.
    static const auto& text = *new std::string(fmt::format(
        "Corvanel themes\n"
        "\n"
        "Each folder here is a theme. Make and change themes in Corvanel's editor, or by hand here, and "
        "pick\n"
        "one for a profile next to Dark and Light.\n"
        "\n"
        "A theme folder holds:\n"
        "- pack.json with its colours, and if you like, settings every key on the theme starts from:\n"
        "    {{ \"name\": \"Midnight\", \"background\": \"#101418\", \"icon\": \"#7DD3FC\", \"text\": "
        "\"#F0F2F5\",\n"
        "      \"font\": \"{}\", \"titlePos\": \"bottom\", \"titleSize\": 14, \"titleMargin\": 4, "
        "\"iconSize\": 46 }}\n"
        "  \"name\" is optional; without it the theme takes the folder's name. So is everything after "
        "\"text\":\n"
        "    font         {}; Corvanel's own font when left out\n"
        "    titlePos     \"top\", \"middle\" or \"bottom\"; left out, a title goes under an icon, or in the "
        "middle\n"
        "    titleSize    8 to 48, pixels on a 95-pixel key; left out, titles size themselves\n"
        "    titleMargin  0 to 30, pixels between a top or bottom title and the key's edge; 4 when left out\n"
        "    iconSize     20 to 100, percent of the key's height for icons; 46 when left out\n"
        "  A key's own settings win over its theme's.\n"
        "- Any SVG icons, drawn in currentColor so Corvanel can colour them. An SVG named like a built-in "
        "icon\n"
        "  (keyboard.svg, mic.svg, play.svg and so on) replaces it; any other name adds an icon to the "
        "picker.\n"
        "\n"
        "To share a theme, send its folder. Corvanel notices changes within a few seconds.\n",
        wording::kExampleFont, wording::kInstalledFontByName));
    return text;
}

tl::expected<void, std::string> write_packs_readme(const fs::path& packs_folder) {
    std::error_code ec;
    // A folder that already exists is not an error here, so this can be called again and again.
    fs::create_directories(packs_folder, ec);
    if (ec) {
        return tl::unexpected(
            fmt::format("Couldn't create {}: {}", lossy_utf8(packs_folder.native()), ec.message()));
    }
    return platform::write_file_atomically(packs_folder / "README.txt", packs_readme());
}

}  // namespace corvanel::icons
