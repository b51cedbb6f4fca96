#pragma once

// The whole keys the golden pictures show: a title-only key, a glyph key, a picture key and
// a live-value key, each at 95 × 95 and 64 × 64, drawn with DejaVu Sans under the Dark theme.
// The goldens are made from these by make_goldens.sh and compared by golden_test.cpp.

#include <filesystem>
#include <string>
#include <vector>

#include "render/image.h"

namespace corvanel::render::golden {

struct GoldenKey {
    std::string name;  // file name of its golden picture, such as "glyph-95.png"
    Image picture;
};

// Draws every golden key. The picture key's picture file is written into `data_folder`.
std::vector<GoldenKey> draw_golden_keys(const std::filesystem::path& data_folder);

}  // namespace corvanel::render::golden
