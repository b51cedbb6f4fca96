#pragma once

// Small pictures made in memory for the codec and loader tests.

#include <cstdint>
#include <string>
#include <vector>

#include "render/image.h"

namespace corvanel::render::fixtures {

using Bytes = std::vector<std::uint8_t>;

// A PNG made by our own encoder.
Bytes png_of(const Image& image);
// A PNG whose IHDR claims the given size and which holds no pixel data (CRCs correct).
Bytes png_header_only(std::uint32_t w, std::uint32_t h);
// A 16-bit greyscale PNG (stored, uncompressed) of w × h samples, rows from the top.
Bytes png16_grey_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& samples);
// An 8-bit palette PNG (stored, uncompressed) of w × h indices into `palette_rgb`
// (0xRRGGBB), rows from the top, with a tRNS chunk of `alphas` when it is not empty.
Bytes png_palette_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& palette_rgb,
                     const std::vector<std::uint8_t>& indices, const Bytes& alphas = {});
// A PNG of an IHDR with the given size and colour type, then the header of a chunk `chunk`
// that claims `claimed` bytes while the file ends a few bytes later.
Bytes png_claiming(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, const char* chunk,
                   std::uint32_t claimed);
// An interlaced 8-bit RGB or RGBA PNG (stored, uncompressed) of the picture.
Bytes png_interlaced_of(const Image& image);
// A JPEG of the picture, made with libjpeg; with `grey`, of one grey component; baseline, or
// with `progressive` in several scans.
Bytes jpeg_of(const Image& rgb, int quality = 95, bool grey = false, bool progressive = false);
// A GIF of w × h pixels from a palette of up to 4 colours and one index per pixel, made
// with giflib; `transparent` is a palette index or -1.
Bytes gif_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& palette_rgb,
             const std::vector<std::uint8_t>& indices, int transparent);
// A 24-bit bottom-up BMP of the picture.
Bytes bmp24_of(const Image& rgb);

// A picture of w × h where pixel (x, y) is (x * 10, y * 10, 200).
Image pattern(std::uint32_t w, std::uint32_t h, std::uint8_t channels = Image::rgb);

}  // namespace corvanel::render::fixtures
