/*
 * Builds, fills, converts and crops tightly packed 8-bit pictures. The constructors tie the byte
 * count to width × height × channels, and the rest relies on that when it walks the bytes without
 * further bounds checks. Conversions take their picture by value and hand it on by move, while
 * cropping reads a borrowed one and copies rows into a new one.
 */
#include "render/image.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace corvanel::render {

Image::Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels)
    : width_(width), height_(height), channels_(channels), bytes_(std::size_t{width} * height * channels, 0) {
    assert(channels == rgb || channels == rgba);
}

Image::Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
             std::vector<std::uint8_t> bytes)
    : width_(width), height_(height), channels_(channels), bytes_(std::move(bytes)) {
    assert(channels == rgb || channels == rgba);
    assert(bytes_.size() == std::size_t{width} * height * channels);
}

namespace {
// Writes the pixel `px` of C bytes over n pixels at `out`.
template <std::size_t C>
void fill_pixels(std::uint8_t* out, std::size_t n, const std::uint8_t* px) {
    for (std::size_t i = 0; i < n; ++i, out += C) std::memcpy(out, px, C);
}
}  // namespace

void Image::fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (bytes_.empty()) return;
    const std::uint8_t px[4] = {r, g, b, 255};
    // One row pixel by pixel, then the filled part copied onto the rest, doubling each time.
    const std::size_t first = std::min(bytes_.size(), stride());
    if (channels_ == rgb) {
        fill_pixels<rgb>(bytes_.data(), first / rgb, px);
    } else {
        fill_pixels<rgba>(bytes_.data(), first / rgba, px);
    }
    // With a 30-byte row and 210 bytes in all, `done` goes 30, 60, 120, 210. As `n` never exceeds
    // `done`, source and target don't overlap, which memcpy requires.
    for (std::size_t done = first; done < bytes_.size();) {
        const std::size_t n = std::min(done, bytes_.size() - done);
        std::memcpy(bytes_.data() + done, bytes_.data(), n);
        done += n;
    }
}

namespace {
// The picture with `channels` channels: colour bytes copied, alpha 255 where one is added.
Image with_channels(Image image, std::uint8_t channels) {
    // A picture that already fits is moved through, its bytes uncopied.
    if (image.channels() == channels) return image;
    Image out(image.width(), image.height(), channels);
    const std::uint8_t from = image.channels();
    const auto src = image.bytes();
    auto dst = out.bytes();
    // Each index steps by its own pixel size, so a source alpha byte is skipped when going to RGB.
    for (std::size_t i = 0, j = 0; i < src.size(); i += from, j += channels) {
        std::memcpy(&dst[j], &src[i], 3);
        if (channels == Image::rgba) dst[j + 3] = 255;
    }
    return out;
}
}  // namespace

Image to_rgba(Image image) {
    return with_channels(std::move(image), Image::rgba);
}

Image to_rgb(Image image) {
    return with_channels(std::move(image), Image::rgb);
}

Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    // Must come before the subtractions below, which would wrap for a start past the edge.
    if (x >= image.width() || y >= image.height()) return Image(0, 0, image.channels());
    // Comparing with what remains avoids `x + w`, which could overflow: width 100, x 90 and w 20
    // give 10.
    const std::uint32_t cw = std::min(w, image.width() - x);
    const std::uint32_t ch = std::min(h, image.height() - y);
    Image out(cw, ch, image.channels());
    for (std::uint32_t row = 0; row < ch; ++row) {
        std::memcpy(out.row(row), image.pixel(x, y + row), out.stride());
    }
    return out;
}

}  // namespace corvanel::render
