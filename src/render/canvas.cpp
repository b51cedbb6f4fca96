#include "render/canvas.h"

#include <cassert>

namespace corvanel::render {

Canvas::Canvas(Image& image) : Canvas(image, Orientation{}) {}

Canvas::Canvas(Image& image, Orientation orientation) : channels_(image.channels()) {
    const bool swaps = orientation.swaps_sides();
    const std::int64_t ow = image.width(), oh = image.height();
    width_ = swaps ? image.height() : image.width();
    height_ = swaps ? image.width() : image.height();
    const std::int64_t w = width_, h = height_;
    // Stored column c = c0 + cx·x + cy·y and row r = r0 + rx·x + ry·y of upright (x, y).
    std::int64_t c0 = 0, cx = 1, cy = 0, r0 = 0, rx = 0, ry = 1;
    switch (orientation.quarter_turns % 4) {
        case 1:  // c = h − 1 − y, r = x
            c0 = h - 1, cx = 0, cy = -1, r0 = 0, rx = 1, ry = 0;
            break;
        case 2:  // c = w − 1 − x, r = h − 1 − y
            c0 = w - 1, cx = -1, cy = 0, r0 = h - 1, rx = 0, ry = -1;
            break;
        case 3:  // c = y, r = w − 1 − x
            c0 = 0, cx = 0, cy = 1, r0 = w - 1, rx = -1, ry = 0;
            break;
        default:
            break;
    }
    if (orientation.mirror_x) c0 = ow - 1 - c0, cx = -cx, cy = -cy;
    if (orientation.mirror_y) r0 = oh - 1 - r0, rx = -rx, ry = -ry;
    const std::int64_t c = channels_;
    step_x_ = static_cast<std::ptrdiff_t>((rx * ow + cx) * c);
    step_y_ = static_cast<std::ptrdiff_t>((ry * ow + cy) * c);
    // An empty picture has no pixel to start from.
    origin_ = image.empty() ? image.bytes().data()
                            : image.bytes().data() + static_cast<std::ptrdiff_t>((r0 * ow + c0) * c);
    assert(image.empty() || (r0 >= 0 && r0 < oh && c0 >= 0 && c0 < ow));
}

Image oriented_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, Orientation orientation) {
    if (orientation.swaps_sides()) return Image(h, w, channels);
    return Image(w, h, channels);
}

}  // namespace corvanel::render
