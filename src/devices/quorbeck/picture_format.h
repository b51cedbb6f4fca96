#pragma once

#include <cstdint>

namespace corvanel::devices::quorbeck {

enum class Mirroring : std::uint8_t { None, X, Y, Both };
enum class PictureEncoding : std::uint8_t { Jpeg };

// What a deck wants for one key.
struct KeyPictureFormat {
    std::uint32_t width = 0;    // before any turn
    std::uint32_t height = 0;   // before any turn
    std::uint8_t rotation = 0;  // clockwise quarter turns, 0 to 3
    Mirroring mirroring = Mirroring::None;
    PictureEncoding encoding = PictureEncoding::Jpeg;

    bool operator==(const KeyPictureFormat&) const = default;
};

}  // namespace corvanel::devices::quorbeck
