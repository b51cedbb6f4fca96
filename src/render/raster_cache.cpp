#include "render/raster_cache.h"

#include <fmt/format.h>

#include <span>

#include "render/resample.h"
#include "render/svg.h"

namespace corvanel::render {

SharedImage SvgRasterCache::raster(std::string_view svg, std::uint32_t w, std::uint32_t h) {
    std::string key = fmt::format("{}x{} ", w, h);
    key.append(svg);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = rasters_.find(key); found != rasters_.end()) return found->second;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    auto canvas = render_svg_fit(bytes, w, h);
    SharedImage image = canvas ? share(std::move(*canvas)) : nullptr;
    std::lock_guard lock(mutex_);
    if (rasters_.size() >= max_entries) rasters_.clear();
    rasters_.insert_or_assign(std::move(key), image);
    return image;
}

std::size_t SvgRasterCache::size() {
    std::lock_guard lock(mutex_);
    return rasters_.size();
}

SvgRasterCache& svg_raster_cache() {
    static SvgRasterCache cache;
    return cache;
}

SharedImage ScaledIconCache::scaled(const SharedImage& icon, std::uint32_t side) {
    auto key = std::make_pair(icon, side);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = icons_.find(key); found != icons_.end()) return found->second;
    }
    SharedImage image = share(resize(to_rgba(icon->clone()), side, side, Filter::lanczos3));
    std::lock_guard lock(mutex_);
    if (icons_.size() >= max_entries) icons_.clear();
    icons_.insert_or_assign(std::move(key), image);
    return image;
}

std::size_t ScaledIconCache::size() {
    std::lock_guard lock(mutex_);
    return icons_.size();
}

ScaledIconCache& scaled_icon_cache() {
    static ScaledIconCache cache;
    return cache;
}

}  // namespace corvanel::render
