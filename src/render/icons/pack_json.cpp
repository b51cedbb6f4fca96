// The JSON forms of a theme: "pack.json" as read and written, and the editor's compact record.
#include <array>
#include <utility>

#include "json/record.h"
#include "json/writer.h"
#include "profiles/records.h"
#include "render/icons/theme_json.h"
#include "render/icons/theme_pack.h"

namespace corvanel::icons {

// Both readers below work on PackFile, and these member names must match the ones
// write_theme_members writes, or a saved pack would not read back the same. Only the three colours
// are required.
constexpr auto json_record(json::Tag<PackFile>) {
    using json::defaulted;
    using json::required;
    return json::record<PackFile>(
        "struct Theme", defaulted("name", &PackFile::name), required("background", &PackFile::background),
        required("icon", &PackFile::icon), required("text", &PackFile::text),
        defaulted("font", &PackFile::font), defaulted("titlePos", &PackFile::title_pos),
        defaulted("titleSize", &PackFile::title_size), defaulted("titleMargin", &PackFile::title_margin),
        defaulted("iconSize", &PackFile::icon_size));
}

// This yields the members as written: colours are still plain text and sizes may be out of range
// until theme_from_file checks and clamps them.
tl::expected<PackFile, std::string> read_pack_file(std::string_view text) {
    return json::read_text<PackFile>(text);
}

tl::expected<PackFile, std::string> pack_file_from_value(const json::Value& value) {
    return json::read_editor<PackFile>(value);
}

namespace {

// The theme's members in "pack.json" order, optional ones only when present.
void write_theme_members(json::Writer& w, const Theme& theme) {
    w.name("name");
    w.string(theme.name);
    w.name("background");
    w.string(theme.background);
    w.name("icon");
    w.string(theme.icon);
    w.name("text");
    w.string(theme.text);
    if (theme.font) {
        w.name("font");
        w.string(*theme.font);
    }
    if (theme.title_pos) {
        w.name("titlePos");
        // The enumerator's value indexes the list of names, so the names must follow the
        // enumerator order.
        w.string(json_enum_names(json::Tag<TitlePos>{})[static_cast<std::size_t>(*theme.title_pos)]);
    }
    for (const auto& [key, value] :
         {std::pair{"titleSize", theme.title_size}, std::pair{"titleMargin", theme.title_margin},
          std::pair{"iconSize", theme.icon_size}}) {
        // The test is for presence, not for zero: a title margin of 0 is a real setting and is
        // written as 0, while an unset one leaves no member.
        if (!value) continue;
        w.name(key);
        w.u64(*value);
    }
}

}  // namespace

// The folder and the icons are not part of the text, as loading takes both from the theme's place
// on disk.
std::string pack_json_text(const Theme& theme) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    write_theme_members(w, theme);
    w.end_object();
    return w.take();
}

void write_themes_compact(json::Writer& w, std::span<const ThemePtr> themes) {
    w.name("themes");
    w.begin_array();
    // Each pointer is dereferenced unchecked, so the list must hold no null themes.
    for (const auto& theme : themes) {
        w.begin_object();
        write_theme_members(w, *theme);
        w.name("builtIn");
        w.boolean(theme->built_in());
        w.end_object();
    }
    w.end_array();
}

}  // namespace corvanel::icons
