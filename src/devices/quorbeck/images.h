#pragma once

// Turning one composed key picture into the bytes a deck shows on that key: resized to
// the deck's key size, turned and mirrored for its panel, encoded as baseline JPEG.

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "devices/quorbeck/picture_format.h"
#include "render/canvas.h"
#include "render/image.h"

namespace corvanel::devices::quorbeck {

// The largest key picture side the program draws and encodes. Deck keys are around 100
// pixels; a model asking for more is refused before anything of that size is allocated.
inline constexpr std::uint32_t kMaxKeyPictureSide = 1024;

// Fails with an image error when a key picture of this size can't be drawn or encoded:
// a side of 0, or one above the limit.
tl::expected<void, std::string> check_key_picture_size(std::uint32_t width, std::uint32_t height);

// The turn and mirroring of a format as the drawing code takes them.
render::Orientation picture_orientation(const KeyPictureFormat& format);
// The format of a picture that was drawn in the format's orientation already (see
// render::Canvas): its stored size, no turn, no mirroring. Converting such a picture with it
// gives the bytes that converting the upright picture with `format` gives.
KeyPictureFormat drawn_oriented(const KeyPictureFormat& format);

// Clockwise quarter turns: one turn takes column x, row y of a W × H picture to column
// H − 1 − y, row x of an H × W picture.
render::Image turn_clockwise(const render::Image& picture, unsigned quarter_turns);
// x swaps left and right, y top and bottom, both does x and then y.
render::Image mirror(const render::Image& picture, Mirroring mirroring);

// A baseline JPEG of an RGB picture at quality 90: JFIF 1.02 header without density
// units (1 : 1) and without thumbnail, YCbCr with every component sampled 1 × 1, the
// standard example quantisation tables scaled for the quality, the standard Huffman tables.
tl::expected<std::vector<std::uint8_t>, std::string> encode_key_jpeg(const render::Image& rgb);

// Resize (Lanczos3, skipped when the size already matches), turn, mirror, drop alpha
// without blending, encode. Gives the JPEG file or the image error's text.
tl::expected<std::vector<std::uint8_t>, std::string> convert_key_image(const KeyPictureFormat& format,
                                                                       render::Image picture);

}  // namespace corvanel::devices::quorbeck
