#pragma once

// Rasters a key redraw would otherwise make again: SVG documents by text and box size, and
// program icons scaled to their box. Both give exactly the bytes a fresh raster would.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "render/image.h"
#include "render/kept_values.h"

namespace corvanel::render {

class SvgRasterCache {
public:
    // The cache is emptied when a new raster would make it hold more than this many.
    static constexpr std::size_t max_entries = 256;

    // What `render_svg_fit` gives for the document and box; null when it gives nothing
    // (remembered too). The rasteriser runs without the cache's lock held.
    SharedImage raster(std::string_view svg, std::uint32_t w, std::uint32_t h);

    std::size_t size() const { return rasters_.size(); }

private:
    // Key: the box size as text, a space, then the document.
    KeptValues<std::unordered_map<std::string, SharedImage>> rasters_{max_entries};
};

// The process-wide cache the key pictures draw through.
SvgRasterCache& svg_raster_cache();

class ScaledIconCache {
public:
    // The cache is emptied when a new icon would make it hold more than this many.
    static constexpr std::size_t max_entries = 64;

    // `icon` as RGBA scaled to exactly side × side with Lanczos3. Entries hold their source,
    // so a source is never mistaken for another one made later at the same address.
    SharedImage scaled(const SharedImage& icon, std::uint32_t side);

    std::size_t size() const { return icons_.size(); }

private:
    KeptValues<std::map<std::pair<SharedImage, std::uint32_t>, SharedImage>> icons_{max_entries};
};

// The process-wide cache of program icons at key size.
ScaledIconCache& scaled_icon_cache();

}  // namespace corvanel::render
