#pragma once

// Resizing of pictures with a separable filter: one vertical pass, then one horizontal
// pass, each output sample the normalised, filter-weighted sum of the input samples under
// the filter's support (widened by the scale factor when shrinking). Intermediate values
// stay in 32-bit floating point; results are rounded to the nearest byte and clamped.

#include <cstdint>

#include "render/image.h"

namespace corvanel::render {

enum class Filter : std::uint8_t {
    triangle,  // bilinear, support 1: pictures and page pictures
    lanczos3,  // sinc windowed by sinc, support 3: program icons and deck pictures
};

// `image` scaled to exactly w × h, every channel (alpha included) filtered alike, aspect
// ratio not kept. A picture that already has that size comes back unchanged; a picture
// without pixels gives an all-zero picture of the target size.
Image resize(const Image& image, std::uint32_t w, std::uint32_t h, Filter filter);

// The part at (x, y) of w × h of what resize(image, full_w, full_h) would give, worked out
// without scaling the rest (the window must lie inside full_w × full_h).
Image resize_window(const Image& image, std::uint32_t full_w, std::uint32_t full_h, std::uint32_t x,
                    std::uint32_t y, std::uint32_t w, std::uint32_t h, Filter filter);

// `image` scaled by the larger of w / width and h / height (sizes rounded, at least 1) so
// that it covers w × h, then its centre w × h cut out. An image without pixels gives an
// all-zero picture of w × h.
Image resize_to_cover(const Image& image, std::uint32_t w, std::uint32_t h, Filter filter);

}  // namespace corvanel::render
