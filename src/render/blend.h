#pragma once

// Blending onto the key picture. Every blend takes each of red, green and blue to
// colour × α + old × (1 − α) in 32-bit floating point, clamped to 0..255 and cut to a whole
// number towards zero (never rounded), so that the same inputs give the same bytes on
// every machine.

#include <algorithm>
#include <cstdint>

#include "render/image.h"

namespace corvanel::render {

inline std::uint8_t blend_channel(float colour, float alpha, std::uint8_t old) {
    const float v = colour * alpha + static_cast<float>(old) * (1.0F - alpha);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
}

// Blends `image` (RGBA with straight alpha, or RGB taken as opaque) onto `picture` with its
// top-left corner at (x, y). Pixels of alpha 0 and pixels beyond the picture's right or
// bottom edge are skipped. Only the colour channels of `picture` change.
void draw_rgba_over(Image& picture, const Image& image, std::uint32_t x, std::uint32_t y);

}  // namespace corvanel::render
