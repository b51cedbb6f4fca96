#pragma once

// Where SVG documents are drawn. The drawing itself (render/svg.h, library corvanel_svg)
// loads large libraries; the key pictures, picture files and other callers here draw
// through the rasteriser the program installs instead: the drawing in this process
// (`in_process_svg_rasterizer`, render/svg.h) or a helper process
// (render/svg_helper_client.h). Both give the same pictures.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "render/image.h"

namespace corvanel::render {

// How a document is placed in its w × h box: scaled to fit inside it, keeping its
// proportions, at the box's top-left corner; or scaled to cover it, centred, the overflow
// cut equally on both sides.
enum class SvgPlacement : std::uint8_t { fit = 0, cover = 1 };

// The widest canvas an SVG is drawn into.
inline constexpr std::uint32_t max_svg_canvas_width = 536'870'911;

// Whether a document can be drawn into a w × h box at all: no rasteriser draws into any
// other, and each gives none for it.
constexpr bool svg_canvas_drawable(std::uint32_t w, std::uint32_t h) {
    return w > 0 && h > 0 && w <= max_svg_canvas_width && h <= 2'147'483'647U;
}

// Thrown when a document couldn't be drawn now for a passing reason (the helper couldn't be
// started or was killed from outside, memory ran short), as opposed to a document that gives
// no picture. Callers treat it as a failed allocation, which it derives from: what it would
// have drawn is left out this time, kept nowhere, and tried again on a later request.
class SvgDrawingUnavailable : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "SVG drawing is unavailable now"; }
};

class SvgRasterizer {
public:
    virtual ~SvgRasterizer() = default;
    // The document as a transparent RGBA picture (straight alpha) of exactly w × h; none when
    // the document gives none. Throws std::bad_alloc (`SvgDrawingUnavailable` among them)
    // when it couldn't be drawn now. Safe from any thread.
    virtual std::optional<Image> rasterize(std::span<const std::uint8_t> document, std::uint32_t w,
                                           std::uint32_t h, SvgPlacement placement) = 0;
};

// Makes `rasterizer` the one `rasterize_svg` draws through, for the whole process. Until
// one is installed, nothing is drawn.
void install_svg_rasterizer(std::shared_ptr<SvgRasterizer> rasterizer);

// The document drawn by the installed rasteriser; none when it gives none or none is
// installed. Throws std::bad_alloc, `SvgDrawingUnavailable` among them, when it couldn't be
// drawn now: such a failure is never kept as the document's picture.
std::optional<Image> rasterize_svg(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                   SvgPlacement placement);

}  // namespace corvanel::render
