#include "render/raster_cache.h"

#include <fmt/format.h>

#include <span>

#include "render/resample.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

CachedRaster SvgRasterCache::raster(std::string_view svg, std::uint32_t w, std::uint32_t h) {
    std::string key = fmt::format("{}x{} ", w, h);
    key.append(svg);
    auto [image, kept] = rasters_.get_keepable(std::move(key), [&]() -> std::pair<SharedImage, bool> {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(svg.data()),
                                                  svg.size());
        auto drawing = rasterize_svg(bytes, w, h, SvgPlacement::fit);
        if (drawing.for_now()) return {nullptr, false};
        return {drawing.picture ? share(std::move(*drawing.picture)) : nullptr, true};
    });
    return {std::move(image), !kept};
}

SvgRasterCache& svg_raster_cache() {
    static SvgRasterCache cache;
    return cache;
}

SharedImage ScaledIconCache::scaled(const SharedImage& icon, std::uint32_t side) {
    return icons_.get(std::make_pair(icon, side),
                      [&] { return share(resize(to_rgba(icon->clone()), side, side, Filter::lanczos3)); });
}

ScaledIconCache& scaled_icon_cache() {
    static ScaledIconCache cache;
    return cache;
}

CachedRaster KeyPictureCache::picture(const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph,
                                      std::uint32_t w, std::uint32_t h, const std::function<CachedRaster()>& make) {
    const auto stamp = platform::file_stamp(file);
    if (!stamp) return make();
    Key key{file.string(), *stamp, pw, ph, w, h};
    {
        std::lock_guard lock(mutex_);
        if (const auto found = pictures_.find(key); found != pictures_.end()) return {found->second};
    }
    // Made without the lock: two callers that miss the same picture at once both make it.
    CachedRaster made = make();
    if (made.for_now) return made;
    const std::size_t cost = made.image ? made.image->bytes().size() : 0;
    std::lock_guard lock(mutex_);
    if (cost > max_bytes) return made;
    if (pictures_.size() >= max_entries || bytes_ + cost > max_bytes) {
        pictures_.clear();
        bytes_ = 0;
    }
    if (const auto [it, added] = pictures_.try_emplace(std::move(key), made.image); added) bytes_ += cost;
    return made;
}

std::size_t KeyPictureCache::size() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
}

void KeyPictureCache::clear() {
    std::lock_guard lock(mutex_);
    pictures_.clear();
    bytes_ = 0;
}

KeyPictureCache& key_picture_cache() {
    static KeyPictureCache cache;
    return cache;
}

}  // namespace corvanel::render
