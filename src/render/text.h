#pragma once

// One line of text: laid out glyph by glyph (character map, advances, `kern` pairs; no
// shaping, no line breaking) and drawn into the key picture with a shadow under light
// colours. A font size of s pixels is the distance from the descender line to the
// ascender line, not the em size.

#include <cstdint>
#include <string_view>
#include <vector>

#include "render/canvas.h"
#include "render/font.h"

namespace corvanel::render {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct PlacedGlyph {
    std::uint16_t glyph = 0;
    float x = 0;  // pixel distance of the glyph's origin from the start of the line
    friend bool operator==(const PlacedGlyph&, const PlacedGlyph&) = default;
};

struct TextLine {
    std::vector<PlacedGlyph> placed_glyphs;  // one per character, in order
    float width = 0;                         // pen position after the last advance
};

// Every character of the UTF-8 text is laid out, control characters included; characters
// the font lacks take glyph 0. Bytes that are not UTF-8 count as U+FFFD each.
TextLine layout_text(const Font& font, float size, std::string_view text);

// Draws the line with its first glyph's origin at x and the ascender line at y (baseline at
// y + ascent); positions stay fractional. Light colours (red + green + blue ≥ 385) get a
// black shadow at 60 % one pixel right and down, drawn first.
void draw_text(Canvas picture, const Font& font, float size, std::string_view text, float x, float y,
               Rgb colour);
// The same with the line already laid out by `layout_text` at this size.
void draw_text_line(Canvas picture, const Font& font, float size, const TextLine& line, float x, float y,
                    Rgb colour);

}  // namespace corvanel::render
