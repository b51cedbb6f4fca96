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

thread_local std::optional<std::chrono::milliseconds> wait_allowed;

}  // namespace

void install_svg_rasterizer(std::shared_ptr<SvgRasterizer> rasterizer) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.rasterizer = std::move(rasterizer);
}

SvgDrawing rasterize_svg(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) {
    std::shared_ptr<SvgRasterizer> rasterizer;
    {
        auto& slot = installed();
        std::lock_guard lock(slot.mutex);
        rasterizer = slot.rasterizer;
    }
    if (!rasterizer) return SvgDrawing::none();
    return rasterizer->rasterize(document, w, h, placement);
}

base::GenerationSignal& svg_drawings_signal() {
    static const std::shared_ptr<base::GenerationSignal> signal = base::GenerationSignal::create();
    return *signal;
}

SvgWaitAllowed::SvgWaitAllowed(std::chrono::milliseconds limit) : before_(wait_allowed) {
    wait_allowed = limit;
}

SvgWaitAllowed::~SvgWaitAllowed() {
    wait_allowed = before_;
}

std::optional<std::chrono::milliseconds> svg_wait_allowed() {
    return wait_allowed;
}

}  // namespace corvanel::render
