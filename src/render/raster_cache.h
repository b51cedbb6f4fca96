#pragma once

// Rasters a key redraw would otherwise make again: SVG documents by text and box size, and
// program icons scaled to their box. Both give exactly the bytes a fresh raster would.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/read_file.h"
#include "render/image.h"
#include "render/kept_values.h"

namespace corvanel::render {

// A raster of a cache, and whether it was left out for now (a drawing unavailable now, which
// no cache keeps).
struct CachedRaster {
    SharedImage image;
    bool for_now = false;
};

class SvgRasterCache {
public:
    // The cache is emptied when a new raster would make it hold more than this many.
    static constexpr std::size_t max_entries = 256;

    // The document drawn to fit the box by the installed rasteriser (`rasterize_svg`); null
    // when it gives nothing (remembered too) or, not remembered, when its drawing is
    // unavailable now. The rasteriser runs without the cache's lock held.
    CachedRaster raster(std::string_view svg, std::uint32_t w, std::uint32_t h);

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

// A key's own picture file as the key shows it: decoded, scaled to cover its box and cut to
// the part on the key, ready to blend. Kept by the file's path and stamp (which file it is,
// its size and modification time) and by the box and key size, so a redraw of an unchanged
// file neither reads nor decodes it, and a changed file is read again. A file that gives no
// picture is remembered as such for that version of it.
class KeyPictureCache {
public:
    // The cache is emptied when a new picture would make it hold more than this many, or
    // more than this many bytes of pictures.
    static constexpr std::size_t max_entries = 128;
    static constexpr std::size_t max_bytes = 64u << 20;

    // What `make()` gives for the file and sizes, kept while the file stays as it is. A path
    // that leads to no regular file, and a picture left out for now, are never kept: `make()`
    // runs again next time.
    CachedRaster picture(const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph, std::uint32_t w,
                         std::uint32_t h, const std::function<CachedRaster()>& make);

    std::size_t size() const;
    void clear();

private:
    struct Key {
        std::string path;
        platform::FileStamp stamp;
        std::uint32_t pw, ph, w, h;
        auto operator<=>(const Key&) const = default;
    };
    mutable std::mutex mutex_;
    std::map<Key, SharedImage> pictures_;
    std::size_t bytes_ = 0;
};

// The process-wide cache the key pictures draw their own picture files through.
KeyPictureCache& key_picture_cache();

}  // namespace corvanel::render
