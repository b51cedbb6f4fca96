#pragma once

// 8-bit pictures: the key picture that every drawing operation paints into, and the RGBA
// pictures that are blended onto it. Rows run from the top, pixels are tightly packed
// (no row padding), channels are red, green, blue and, for RGBA, straight alpha.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvanel::render {

class Image {
public:
    // Channels are 3 (RGB) or 4 (RGBA).
    static constexpr std::uint8_t rgb = 3;
    static constexpr std::uint8_t rgba = 4;

    Image() = default;
    // A picture of the given size with every byte 0 (black, or fully transparent).
    Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels);
    // Takes over `bytes`, which must hold exactly width × height × channels bytes.
    Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::vector<std::uint8_t> bytes);

    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    // Copies are explicit, so that a picture is never duplicated by accident.
    Image clone() const { return *this; }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint8_t channels() const { return channels_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    std::size_t stride() const { return std::size_t{width_} * channels_; }

    std::span<std::uint8_t> bytes() { return bytes_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::uint8_t* row(std::uint32_t y) { return bytes_.data() + y * stride(); }
    const std::uint8_t* row(std::uint32_t y) const { return bytes_.data() + y * stride(); }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return row(y) + std::size_t{x} * channels_; }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return row(y) + std::size_t{x} * channels_;
    }

    // Sets every pixel to one colour (alpha 255 on RGBA pictures).
    void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b);

    friend bool operator==(const Image&, const Image&) = default;

private:
    Image(const Image&) = default;
    Image& operator=(const Image&) = default;

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint8_t channels_ = rgb;
    std::vector<std::uint8_t> bytes_;
};

// A picture that never changes once made, handed out by caches to many readers.
using SharedImage = std::shared_ptr<const Image>;

inline SharedImage share(Image image) {
    return std::make_shared<const Image>(std::move(image));
}

// The same picture with alpha 255 added, or the same bytes when it already is RGBA.
Image to_rgba(Image image);
// The same picture without its alpha channel; colour values are kept as stored, never
// blended against a background.
Image to_rgb(Image image);

// The part of `image` that starts at (x, y) and is at most w × h, cut at the picture's
// right and bottom edges; a start outside the picture gives an empty picture.
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

}  // namespace corvanel::render
