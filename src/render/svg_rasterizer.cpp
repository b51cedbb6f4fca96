#include "render/svg_rasterizer.h"

#include <mutex>
#include <utility>

namespace corvanel::render {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<SvgRasterizer> rasterizer;
};

Installed& installed() {
    static Installed one;
    return one;
}

}  // namespace

void install_svg_rasterizer(std::shared_ptr<SvgRasterizer> rasterizer) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.rasterizer = std::move(rasterizer);
}

std::optional<Image> rasterize_svg(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                   SvgPlacement placement) {
    std::shared_ptr<SvgRasterizer> rasterizer;
    {
        auto& slot = installed();
        std::lock_guard lock(slot.mutex);
        rasterizer = slot.rasterizer;
    }
    if (!rasterizer) return std::nullopt;
    return rasterizer->rasterize(document, w, h, placement);
}

}  // namespace corvanel::render
