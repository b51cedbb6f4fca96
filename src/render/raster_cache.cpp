#include "render/raster_cache.h"

#include <fmt/format.h>

#include <span>

#include "render/resample.h"
#include "render/svg.h"

namespace corvanel::render {

SharedImage SvgRasterCache::raster(std::string_view svg, std::uint32_t w, std::uint32_t h) {
    std::string key = fmt::format("{}x{} ", w, h);
    key.append(svg);
    return rasters_.get(std::move(key), [&]() -> SharedImage {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(svg.data()),
                                                  svg.size());
        auto canvas = render_svg_fit(bytes, w, h);
        return canvas ? share(std::move(*canvas)) : nullptr;
    });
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

}  // namespace corvanel::render
