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
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            fn(char32_t{0xFFFD});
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
    float opacity;
};

}  // namespace

TextLine layout_text(const Font& font, float size, std::string_view text) {
    TextLine line;
    const float f = size / static_cast<float>(font.ascender() - font.descender());
    float pen = 0.0F;
    bool has_previous = false;
    std::uint16_t previous = 0;
    for_each_char(text, [&](char32_t ch) {
        const std::uint16_t g = font.glyph_index(ch);
        if (has_previous) pen = pen + f * static_cast<float>(font.kerning(previous, g));
        line.placed_glyphs.push_back({g, pen});
        pen = pen + f * static_cast<float>(font.advance(g));
        previous = g;
        has_previous = true;
    });
    line.width = pen;
    return line;
}

void draw_text(Image& picture, const Font& font, float size, std::string_view text, float x, float y,
               Rgb colour) {
    const TextLine line = layout_text(font, size, text);
    if (line.placed_glyphs.empty()) return;
    const float f = size / static_cast<float>(font.ascender() - font.descender());
    const float ascent = static_cast<float>(font.ascender()) * f;

    Pass passes[2];
    int count = 0;
    if (int{colour.r} + colour.g + colour.b >= 385) passes[count++] = {1.0F, 1.0F, {0, 0, 0}, 0.6F};
    passes[count++] = {0.0F, 0.0F, colour, 1.0F};

    for (int p = 0; p < count; ++p) {
        const Pass& pass = passes[p];
        const float colours[3] = {static_cast<float>(pass.colour.r), static_cast<float>(pass.colour.g),
                                  static_cast<float>(pass.colour.b)};
        for (const PlacedGlyph& placed : line.placed_glyphs) {
            const float ox = placed.x + (x + pass.dx);
            const float oy = (y + pass.dy) + ascent;
            const auto cov = font.rasterise(placed.glyph, f, ox, oy, picture.width(), picture.height());
            if (!cov) continue;
            for (std::uint32_t j = 0; j < cov->height; ++j) {
                const std::uint8_t* c = cov->values.data() + std::size_t{j} * cov->width;
                for (std::uint32_t i = 0; i < cov->width; ++i) {
                    if (c[i] == 0) continue;  // α = 0 leaves the pixel as it is
                    const float alpha = pass.opacity * (static_cast<float>(c[i]) / 255.0F);
                    std::uint8_t* dst = picture.pixel(static_cast<std::uint32_t>(cov->left) + i,
                                                      static_cast<std::uint32_t>(cov->top) + j);
                    for (int k = 0; k < 3; ++k) dst[k] = blend_channel(colours[k], alpha, dst[k]);
                }
            }
        }
    }
}

}  // namespace corvanel::render
