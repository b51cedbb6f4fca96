#pragma once

// Rasterised SVG documents by text and box size: a key redrawn with the same glyph or face
// SVG blends the kept raster instead of parsing and rasterising the document again.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "render/image.h"

namespace corvanel::render {

class SvgRasterCache {
public:
    // The cache is emptied when a new raster would make it hold more than this many.
    static constexpr std::size_t max_entries = 256;

    // What `render_svg_fit` gives for the document and box; null when it gives nothing
    // (remembered too). The rasteriser runs without the cache's lock held.
    SharedImage raster(std::string_view svg, std::uint32_t w, std::uint32_t h);

    std::size_t size();

private:
    struct Hash {
        std::size_t operator()(const std::string& k) const noexcept { return std::hash<std::string>{}(k); }
    };
    std::mutex mutex_;
    // Key: the box size as text, a space, then the document.
    std::unordered_map<std::string, SharedImage, Hash> rasters_;
};

// The process-wide cache the key pictures draw through.
SvgRasterCache& svg_raster_cache();

}  // namespace corvanel::render
