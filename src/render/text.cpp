/*
 * Lays out a line of UTF-8 text as glyph positions and blends those glyphs into a canvas. Layout
 * decodes the text, looks up each character's glyph and moves a pen by kerning and advance;
 * drawing then goes over the stored positions once or twice, the shadow before the text itself.
 * Both steps derive the same scale from font and size, so a line must be drawn with the font and
 * size it was laid out with.
 */
#include "render/text.h"

#include <cmath>

#include "render/blend.h"

namespace corvanel::render {
namespace {

// Decodes UTF-8; each byte of a malformed sequence becomes U+FFFD.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // A lead byte sets the sequence length, its payload bits and the smallest code point that
        // needs that length. A stray continuation byte, or one from 0xF8 up, matches no branch and
        // leaves the length 0, which marks it malformed.
        const unsigned c = p[i];
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            len = 1, cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80 decodes to
        // 0, below the minimum 0x80, so it yields two replacement characters.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            fn(char32_t{0xFFFD});
            // Moves on by one byte, not by the expected length, so a valid character after a
            // broken sequence survives: E2 82 41 gives two replacements and then "A".
            ++i;
            continue;
        }
        fn(cp);
        i += len;
    }
}

struct Pass {
    float dx, dy;
    Rgb colour;
    const AlphaSteps* steps;  // α for each coverage value at the pass's opacity
};

}  // namespace

TextLine layout_text(const Font& font, float size, std::string_view text) {
    TextLine line;
    // Each character takes at least one byte, so the byte count is enough room.
    line.placed_glyphs.reserve(text.size());
    // Pixels per font unit. With ascender 800, descender -200 and size 20 it is 20 / 1000 = 0.02.
    const float f = size / static_cast<float>(font.ascender() - font.descender());
    float pen = 0.0F;
    bool has_previous = false;
    std::uint16_t previous = 0;
    for_each_char(text, [&](char32_t ch) {
        const auto [g, advance] = font.char_glyph(ch);
        // Kerning moves the pen before the glyph is placed, so it shifts this glyph and all that
        // follow; the first glyph has no pair.
        if (has_previous) pen = pen + f * static_cast<float>(font.kerning(previous, g));
        line.placed_glyphs.push_back({g, pen});
        pen = pen + f * static_cast<float>(advance);
        previous = g;
        has_previous = true;
    });
    line.width = pen;
    return line;
}

void draw_text(Canvas picture, const Font& font, float size, std::string_view text, float x, float y,
               Rgb colour) {
    draw_text_line(picture, font, size, layout_text(font, size, text), x, y, colour);
}

void draw_text_line(Canvas picture, const Font& font, float size, const TextLine& line, float x, float y,
                    Rgb colour) {
    if (line.placed_glyphs.empty()) return;
    const float f = size / static_cast<float>(font.ascender() - font.descender());
    const float ascent = static_cast<float>(font.ascender()) * f;

    static const AlphaSteps shadow(0.6F);
    Pass passes[2];
    int count = 0;
    if (int{colour.r} + colour.g + colour.b >= 385) passes[count++] = {1.0F, 1.0F, {0, 0, 0}, &shadow};
    passes[count++] = {0.0F, 0.0F, colour, &full_alpha_steps()};

    const std::ptrdiff_t step = picture.step_x();
    for (int p = 0; p < count; ++p) {
        const Pass& pass = passes[p];
        const AlphaSteps& steps = *pass.steps;
        const BlendColour colours(static_cast<float>(pass.colour.r), static_cast<float>(pass.colour.g),
                                  static_cast<float>(pass.colour.b));
        const std::uint8_t solid[3] = {pass.colour.r, pass.colour.g, pass.colour.b};
        for (const PlacedGlyph& placed : line.placed_glyphs) {
            // The pass's offset goes in before rasterising, so the shadow gets its own coverage,
            // clipped at its own position.
            const float ox = placed.x + (x + pass.dx);
            const float oy = (y + pass.dy) + ascent;
            const auto cov = font.rasterise(placed.glyph, f, ox, oy, picture.width(), picture.height());
            if (!cov) continue;
            for (std::uint32_t j = 0; j < cov->height; ++j) {
                const std::uint8_t* c = cov->values.data() + std::size_t{j} * cov->width;
                // The casts to unsigned rely on the coverage box lying inside the picture, whose
                // size was given to the rasteriser.
                std::uint8_t* row = picture.pixel(static_cast<std::uint32_t>(cov->left),
                                                  static_cast<std::uint32_t>(cov->top) + j);
                for (std::uint32_t i = 0; i < cov->width; ++i) {
                    if (c[i] == 0) continue;  // α = 0 leaves the pixel as it is
                    std::uint8_t* dst = row + static_cast<std::ptrdiff_t>(i) * step;
                    // α = 1 gives the colour exactly: colour × 1 + old × 0.
                    if (steps.alpha[c[i]] == 1.0F) {
                        dst[0] = solid[0], dst[1] = solid[1], dst[2] = solid[2];
                        continue;
                    }
                    blend_pixel(dst, colours, steps.alpha[c[i]], steps.rest[c[i]]);
                }
            }
        }
    }
}

}  // namespace corvanel::render
