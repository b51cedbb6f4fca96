#pragma once

// SVG documents drawn by the helper program corvanel-svg, which links the drawing
// (render/svg/svg.h) so that this process never loads it. One request at a time goes over the
// link (render/svg_wire.h). A helper that goes past the link's deadline while drawing the
// whole document, crashes on it, or answers something malformed, gives no picture for that
// document (one that runs out of room, or aborts, after earlier drawings has a fresh helper
// draw it first); one that couldn't be started or ready, is from another build, was stopped or
// killed from outside, or ended before answering, makes the drawing unavailable now, as does
// memory for the answer that can't be had. Either way the helper is
// ended and the next request starts afresh. A call waits for the helper: the resident
// program puts a drawing queue (render/svg_queue.h) in front of it.

#include <memory>

#include "platform/process/helper_process.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

class SvgHelperClient final : public SvgRasterizer {
public:
    explicit SvgHelperClient(std::shared_ptr<platform::HelperLink> link);

    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override;
    // Ready while the helper runs; starting while it is being started or starts when asked;
    // held back while a start that failed keeps the next from beginning.
    SvgDrawerState state() const override;
    // Starts the helper in the background unless it runs.
    void warm_up() override;

private:
    std::shared_ptr<platform::HelperLink> link_;
};

}  // namespace corvanel::render
