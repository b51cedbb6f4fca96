#include "render/blend.h"

namespace corvanel::render {

void draw_rgba_over(Image& picture, const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint64_t pw = picture.width();
    const std::uint64_t ph = picture.height();
    const bool has_alpha = image.channels() == Image::rgba;
    for (std::uint32_t j = 0; j < image.height(); ++j) {
        if (std::uint64_t{y} + j >= ph) break;
        const std::uint8_t* src = image.row(j);
        for (std::uint32_t i = 0; i < image.width(); ++i, src += image.channels()) {
            const float a = has_alpha ? static_cast<float>(src[3]) / 255.0F : 1.0F;
            if (a == 0.0F) continue;
            if (std::uint64_t{x} + i >= pw) break;
            std::uint8_t* dst = picture.pixel(x + i, y + j);
            for (int c = 0; c < 3; ++c) dst[c] = blend_channel(static_cast<float>(src[c]), a, dst[c]);
        }
    }
}

}  // namespace corvanel::render
