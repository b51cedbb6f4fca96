#pragma once

// Drawing a picture upright while its pixels land where a deck wants them: a deck panel may
// take its key pictures turned by quarter turns and mirrored, and drawing straight into that
// order spares a pass that turns the finished picture. Every pixel gets the value it would
// have had upright, so the stored bytes are exactly those of the upright picture turned and
// mirrored afterwards.

#include <cstddef>
#include <cstdint>

#include "render/image.h"

namespace corvanel::render {

// Clockwise quarter turns, then mirroring of the turned picture. One turn takes column x,
// row y of a W × H picture to column H − 1 − y, row x of an H × W one; mirroring in x swaps
// left and right, in y top and bottom.
struct Orientation {
    std::uint8_t quarter_turns = 0;  // taken modulo 4
    bool mirror_x = false;
    bool mirror_y = false;

    bool upright() const { return quarter_turns % 4 == 0 && !mirror_x && !mirror_y; }
    bool swaps_sides() const { return quarter_turns % 2 == 1; }
    bool operator==(const Orientation&) const = default;
};

// A view of a picture for drawing upright: (x, y) are upright coordinates, pixel() is where
// that pixel is stored. The picture must have the oriented size (width and height swapped
// for an odd number of turns). The view doesn't own the picture.
class Canvas {
public:
    // The picture as it is stored.
    Canvas(Image& image);  // NOLINT(google-explicit-constructor): every picture is a canvas
    Canvas(Image& image, Orientation orientation);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint8_t channels() const { return channels_; }

    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return origin_ + (static_cast<std::ptrdiff_t>(x) * step_x_ + static_cast<std::ptrdiff_t>(y) * step_y_);
    }
    // Bytes from a pixel to its right-hand neighbour, and to the one below it.
    std::ptrdiff_t step_x() const { return step_x_; }
    std::ptrdiff_t step_y() const { return step_y_; }
    // Upright rows are stored left to right without gaps, so a run of them can be copied whole.
    bool rows_packed() const { return step_x_ == channels_; }

private:
    std::uint8_t* origin_ = nullptr;
    std::ptrdiff_t step_x_ = 0;
    std::ptrdiff_t step_y_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint8_t channels_ = Image::rgb;
};

// The stored picture for an upright w × h one: w × h, or h × w after an odd number of turns;
// every byte 0.
Image oriented_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, Orientation orientation);

}  // namespace corvanel::render
