#include "render/raster_cache.h"

#include <fmt/format.h>

#include <span>

#include "render/key_loads.h"
#include "render/resample.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

CachedRaster SvgRasterCache::raster(std::string_view svg, std::uint32_t w, std::uint32_t h) {
    std::string key = fmt::format("{}x{} ", w, h);
    key.append(svg);
    if (auto kept = rasters_.find(key)) return {std::move(*kept)};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    auto drawing = rasterize_svg(bytes, w, h, SvgPlacement::fit);
    if (drawing.for_now()) return {nullptr, true};
    SharedImage image = drawing.picture ? share(std::move(*drawing.picture)) : nullptr;
    const std::size_t key_bytes = key.size();
    rasters_.keep(std::move(key), image, key_bytes);
    return {std::move(image)};
}

SvgRasterCache& svg_raster_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new SvgRasterCache;
    return *cache;
}

SharedImage ScaledIconCache::scaled(const SharedImage& icon, std::uint32_t side) {
    return icons_.get(std::make_pair(icon, side),
                      [&] { return share(resize(to_rgba(icon->clone()), side, side, Filter::lanczos3)); });
}

ScaledIconCache& scaled_icon_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new ScaledIconCache;
    return *cache;
}

CachedRaster KeyPictureCache::picture(const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph,
                                      std::uint32_t w, std::uint32_t h, const std::function<CachedRaster()>& make) {
    if (const auto known = key_loads()->known_stamp(file)) {
        if (!*known) return {};  // no picture file there
        if (auto kept = pictures_.find(Key{file.string(), **known, pw, ph, w, h}))
            return {std::move(*kept), false, **known};
    }
    // Made without the lock: two callers that miss the same picture at once both make it.
    CachedRaster made = make();
    if (!made.for_now && made.stamp) {
        Key key{file.string(), *made.stamp, pw, ph, w, h};
        const std::size_t key_bytes = key.path.size();
        pictures_.keep(std::move(key), made.image, key_bytes);
    }
    return made;
}

std::size_t KeyPictureCache::size() const {
    return pictures_.size();
}

void KeyPictureCache::clear() {
    pictures_.clear();
}

KeyPictureCache& key_picture_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new KeyPictureCache;
    return *cache;
}

}  // namespace corvanel::render
