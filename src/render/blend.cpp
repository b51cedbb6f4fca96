#include "render/blend.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace corvanel::render {

AlphaSteps::AlphaSteps(float opacity) {
    for (unsigned c = 0; c < 256; ++c) {
        alpha[c] = opacity * (static_cast<float>(c) / 255.0F);
        rest[c] = 1.0F - alpha[c];
    }
}

const AlphaSteps& full_alpha_steps() {
    // opacity × (c / 255) with opacity 1 is c / 255 exactly.
    static const AlphaSteps steps(1.0F);
    return steps;
}

namespace {

// What lies on the picture of a w × h image placed at (x, y): cut at the right and bottom edges.
struct Cut {
    std::uint32_t w = 0, h = 0;
};
Cut cut(const Canvas& picture, const Image& image, std::uint32_t x, std::uint32_t y) {
    if (x >= picture.width() || y >= picture.height()) return {};
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(image.width(), picture.width() - x)),
            static_cast<std::uint32_t>(std::min<std::uint64_t>(image.height(), picture.height() - y))};
}

// One row of RGBA pixels blended onto pixels `step` bytes apart from `row` on: each in its own
// colour, or in `tint` when one is given.
void blend_row(std::uint8_t* row, std::ptrdiff_t step, const std::uint8_t* src, std::uint32_t n,
               const AlphaSteps& steps, const std::array<std::uint8_t, 3>* tint) {
    const std::optional<BlendColour> tinted =
        tint != nullptr ? std::optional<BlendColour>(std::in_place, static_cast<float>((*tint)[0]),
                                                     static_cast<float>((*tint)[1]), static_cast<float>((*tint)[2]))
                        : std::nullopt;
    for (std::uint32_t i = 0; i < n;) {
        const std::uint8_t* s = src + std::size_t{i} * 4;
        // Transparent stretches, the most of a glyph's box, are passed over four pixels at a time.
        if (i + 4 <= n && (s[3] | s[7] | s[11] | s[15]) == 0) {
            i += 4;
            continue;
        }
        std::uint8_t* dst = row + static_cast<std::ptrdiff_t>(i) * step;
        const std::uint8_t a = s[3];
        // Alpha 255 gives the source colour exactly and alpha 0 the old one, so both skip
        // the arithmetic.
        if (a == 255) {
            std::memcpy(dst, tint != nullptr ? tint->data() : s, 3);
        } else if (a != 0) {
            blend_pixel(dst,
                        tinted ? *tinted
                               : BlendColour(static_cast<float>(s[0]), static_cast<float>(s[1]),
                                             static_cast<float>(s[2])),
                        steps.alpha[a], steps.rest[a]);
        }
        ++i;
    }
}

void blend_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y,
                const std::array<std::uint8_t, 3>* tint) {
    const Cut c = cut(picture, image, x, y);
    const AlphaSteps& steps = full_alpha_steps();
    for (std::uint32_t j = 0; j < c.h; ++j)
        blend_row(picture.pixel(x, y + j), picture.step_x(), image.row(j), c.w, steps, tint);
}

}  // namespace

void draw_rgba_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y) {
    if (image.channels() == Image::rgb) return copy_over(picture, image, x, y);  // opaque throughout
    blend_over(picture, image, x, y, nullptr);
}

void draw_tinted_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y,
                      std::array<std::uint8_t, 3> colour) {
    if (image.channels() == Image::rgba) return blend_over(picture, image, x, y, &colour);
    const Cut c = cut(picture, image, x, y);
    for (std::uint32_t j = 0; j < c.h; ++j)
        for (std::uint32_t i = 0; i < c.w; ++i) std::memcpy(picture.pixel(x + i, y + j), colour.data(), 3);
}

namespace {

// One row of n pixels of `From` bytes, their first `Bytes` copied to pixels `step` bytes apart.
template <std::size_t From, std::size_t Bytes>
void copy_row(std::uint8_t* row, std::ptrdiff_t step, const std::uint8_t* src, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i)
        std::memcpy(row + static_cast<std::ptrdiff_t>(i) * step, src + std::size_t{i} * From, Bytes);
}

}  // namespace

void copy_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y) {
    const Cut c = cut(picture, image, x, y);
    const std::uint8_t from = image.channels();
    const bool same = from == picture.channels();
    for (std::uint32_t j = 0; j < c.h; ++j) {
        const std::uint8_t* src = image.row(j);
        std::uint8_t* dst = picture.pixel(x, y + j);
        if (same && picture.rows_packed()) {
            std::memcpy(dst, src, std::size_t{c.w} * from);
        } else if (from == Image::rgb) {
            copy_row<3, 3>(dst, picture.step_x(), src, c.w);
        } else if (same) {
            copy_row<4, 4>(dst, picture.step_x(), src, c.w);
        } else {
            copy_row<4, 3>(dst, picture.step_x(), src, c.w);
        }
    }
}

}  // namespace corvanel::render
