#pragma once
// The JSON forms of themes that the editor reads and writes.

#include <span>
#include <string>

#include "render/icons/theme.h"

namespace corvanel::json {
class Writer;
}

namespace corvanel::icons {

// Appends the member "themes" to the object `w` is writing (a compact writer): an array with
// one object per theme, its nine members (the optional ones only when present) and builtIn.
void write_themes_compact(json::Writer& w, std::span<const ThemePtr> themes);

// The text of a theme's "pack.json" as the editor saves it: name, background, icon and text
// always, every other member only when present, pretty-printed with two spaces per level.
std::string pack_json_text(const Theme& theme);

}  // namespace corvanel::icons
