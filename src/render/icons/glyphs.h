#pragma once
// The built-in glyph set: 227 small outline icons drawn in "currentColor", the tag index the
// editor's icon picker searches, and the glyph each kind of key action shows by default.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::profiles {
struct Action;
}  // namespace corvanel::profiles

namespace corvanel::icons {

struct Theme;

// One built-in glyph: its name (lower-case ASCII letters, digits and hyphens) and its SVG text.
struct Glyph {
    std::string_view name;
    std::string_view svg;
};

// Every built-in glyph in ascending byte order of the names. The texts live in the program's
// read-only data for the whole run.
std::span<const Glyph> glyphs() noexcept;

// The built-in glyph of exactly this name (byte-wise, case-sensitive), or none.
std::optional<std::string_view> builtin_glyph(std::string_view name) noexcept;

// The tag index: one compact JSON object from every glyph name, in table order, to an array of
// search words.
std::string_view glyph_tag_index() noexcept;

// The tag index read into a map from glyph name to its search words; empty when the index
// can't be read.
std::map<std::string, std::vector<std::string>, std::less<>> glyph_tags();

// The SVG text a glyph name stands for on a theme: the theme's own icon of exactly that name,
// else the built-in glyph of exactly that name, else none. Names are never folded. The view
// lives as long as the theme (or the program, for a built-in glyph).
std::optional<std::string_view> glyph_svg(const Theme* theme, std::string_view name) noexcept;

// The glyphs a theme offers the editor's icon picker: every icon of the theme, then every
// built-in glyph, in table order, whose name the theme doesn't define. With no theme, the
// built-in glyphs. The views live as long as the theme.
std::vector<Glyph> theme_glyphs(const Theme* theme);

// What of a key action decides its default glyph: the action kind as it is written in the
// profile ("hotkey", "media", ...) and, for the kinds that look further, that one member:
// the media `key`, the page `to`, the window `do`, the OBS action's `do`; and the kill
// action's `restart`.
struct ActionGlyphKey {
    std::string_view type = {};
    std::string_view detail = {};
    bool restart = false;
};

// The glyph a key shows by default for its action, or none. An OBS statistics key gives the
// empty name, which finds no glyph.
std::optional<std::string_view> default_glyph(const ActionGlyphKey& action) noexcept;
std::optional<std::string_view> default_glyph(const profiles::Action& action) noexcept;

}  // namespace corvanel::icons
