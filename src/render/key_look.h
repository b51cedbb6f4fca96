#pragma once

// What goes into a key picture before it is drawn: the key's look merged with its theme, the
// icon it shows (a recoloured glyph or the icon of the program it starts) with the theme's
// colours, and the cache of program icons.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/records.h"
#include "render/image.h"
#include "render/kept_values.h"
#include "render/picture_file.h"
#include "render/key_face.h"
#include "render/text.h"

namespace corvanel::icons {
class ThemeList;
}

namespace corvanel::render {

// The icon and theme colours of one key drawn.
struct KeyIcon {
    // The icon as SVG text. A theme's own icon has every "currentColor" replaced by the icon
    // colour; a built-in glyph, drawn in "currentColor" alone, stays as it is and is shown in
    // `svg_colour`, so that one drawing of it serves every colour.
    std::optional<std::string> svg;
    // The colour every pixel of `svg`'s drawing is shown in, each with its own alpha; set for
    // a built-in glyph.
    std::optional<Rgb> svg_colour;
    // The icon of the program, file or command the key starts (RGBA); never set with `svg`.
    SharedImage program_icon;
    // This key's tile of the page picture (RGB); filled by the caller.
    SharedImage page_tile;
    // Set when a part of the icon couldn't be had now (a program icon whose SVG drawing is
    // unavailable now); the key is drawn without it and should be drawn again later.
    bool for_now = false;
    // Set by the caller when the key's own picture file is to be left out for now (its load
    // didn't answer): its place is kept and the key counts as drawn for now.
    bool picture_for_now = false;
    // The theme's icon size, percent of the key height.
    std::optional<std::uint16_t> icon_size;
    std::optional<Rgb> theme_background;
    std::optional<Rgb> theme_text;
};

// A colour text of a key or theme: "#RRGGBB" in either letter case; none for anything else,
// white space included, and for no text.
std::optional<Rgb> parse_key_colour(const std::optional<std::string>& text);

// Program icons by target text (a program path, a file path or a command). Every target is
// asked of the system once, as a key load (render/key_loads.h): a target that gave no icon is
// remembered as such. A look-up that failed for a passing reason (a failed allocation, an SVG
// icon that couldn't be drawn now, a look-up that didn't answer within the asking thread's
// wait) gives none and is asked again next time. Entries are never removed.
class AppIconCache {
public:
    // Gives the icon of a target, none, or none for now; runs without the cache's lock held.
    using Loader = std::function<LoadedPicture(std::string_view target)>;
    explicit AppIconCache(Loader loader) : loader_(std::move(loader)) {}

    // The cached icon, or the loader's answer (a key load, waited for as the thread may).
    // `for_now`, when given, is set when the icon couldn't be had now (not set otherwise).
    SharedImage icon(const std::string& target, bool* for_now = nullptr);

private:
    Loader loader_;
    std::shared_ptr<KeptValues<std::map<std::string, SharedImage>>> icons_ =
        std::make_shared<KeptValues<std::map<std::string, SharedImage>>>();
};

// The process-wide program icon cache, looking icons up in the desktop's entries and icon
// themes; made empty on first use.
AppIconCache& app_icon_cache();

// The key with its unset font, title size, title margin and title position taken from the
// theme of that name ("Dark" when none is given). An unknown name, and "Plain", leave the key
// as it is.
profiles::Key themed_style(const icons::ThemeList& themes, const std::optional<std::string>& theme_name,
                           const profiles::Key& key);

// The icon a key shows and its theme's colours and icon size; `page_tile` stays empty.
KeyIcon resolve_key_icon(const icons::ThemeList& themes, AppIconCache& app_icons,
                         const std::optional<std::string>& theme_name, const profiles::Key& key,
                         const KeyFace& face);

// The same against the process-wide themes list and program icon cache.
profiles::Key themed_style(const std::optional<std::string>& theme_name, const profiles::Key& key);
KeyIcon resolve_key_icon(const std::optional<std::string>& theme_name, const profiles::Key& key,
                         const KeyFace& face);

}  // namespace corvanel::render
