#include "render/blend.h"

#include <algorithm>
#include <cstring>

namespace corvanel::render {

void draw_rgba_over(Image& picture, const Image& image, std::uint32_t x, std::uint32_t y) {
    if (x >= picture.width() || y >= picture.height()) return;
    // Only what lies on the picture: cut at its right and bottom edges.
    const std::uint32_t cw = std::min<std::uint64_t>(image.width(), picture.width() - x);
    const std::uint32_t ch = std::min<std::uint64_t>(image.height(), picture.height() - y);
    for (std::uint32_t j = 0; j < ch; ++j) {
        const std::uint8_t* src = image.row(j);
        std::uint8_t* dst = picture.pixel(x, y + j);
        if (image.channels() == Image::rgb) {
            // Opaque throughout: the source replaces the picture exactly.
            std::memcpy(dst, src, std::size_t{cw} * 3);
            continue;
        }
        for (std::uint32_t i = 0; i < cw; ++i, src += 4, dst += 3) {
            // Alpha 255 gives the source colour exactly and alpha 0 the old one, so both
            // skip the arithmetic.
            if (src[3] == 255) {
                std::memcpy(dst, src, 3);
                continue;
            }
            if (src[3] == 0) continue;
            const float a = static_cast<float>(src[3]) / 255.0F;
            for (int c = 0; c < 3; ++c) dst[c] = blend_channel(static_cast<float>(src[c]), a, dst[c]);
        }
    }
}

}  // namespace corvanel::render
