#pragma once

// SVG documents: parsed without text and without ever reading another file, their
// embedded pictures held to a byte budget, and drawn into a box of the key picture. This is
// the drawing itself (library corvanel_svg: libxml2, librsvg, cairo); the resident program
// doesn't link it and draws through its helper program instead (render/svg_rasterizer.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "render/image.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

// The most bytes that the embedded pictures of one document (nested documents included)
// may take once decoded, at width × height × 4 bytes each.
inline constexpr std::uint64_t svg_image_budget_bytes = 536'870'912;

// A parsed document. Copies share it; one document must not be rendered on two threads
// at the same time (parse it once per thread instead).
class SvgDocument {
public:
    struct Impl;
    explicit SvgDocument(std::shared_ptr<Impl> impl);

    // Size in pixels after units and the view box are resolved (100 × 100 when the
    // document names none).
    float width() const;
    float height() const;

    // Renders through x' = scale × x + tx, y' = scale × y + ty into a transparent w × h
    // RGBA picture with straight alpha. None when the box can't be made.
    std::optional<Image> render(std::uint32_t w, std::uint32_t h, float scale, float tx, float ty) const;

private:
    std::shared_ptr<Impl> impl_;
};

// None for compressed (gzip) data, text that is not UTF-8, anything that does not parse
// as an SVG document with a usable size, and documents whose embedded pictures are GIF or
// WebP, have unreadable headers, or together exceed the budget. Text elements are left
// out and references to other files resolve to nothing.
std::optional<SvgDocument> parse_svg(std::span<const std::uint8_t> data);

// The document scaled to cover the w × h box, centred, overflow cut equally on both sides.
std::optional<Image> render_svg_cover(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h);

// The document scaled to fit inside a w × h box, keeping its proportions and sitting at the
// box's top-left corner, as a transparent RGBA picture of exactly w × h: what `draw_svg`
// blends, for callers that keep the raster to draw it again.
std::optional<Image> render_svg_fit(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h);

// `render_svg_fit` or `render_svg_cover`, as `placement` says.
std::optional<Image> render_svg(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
                                SvgPlacement placement);

// The drawing in this process as a rasteriser, for the programs that link it.
std::shared_ptr<SvgRasterizer> in_process_svg_rasterizer();

// Draws the document scaled to fit inside the w × h box whose top-left corner is (x, y),
// keeping its proportions and sitting at the box's top-left corner; blends it onto the
// picture. Draws nothing when the document or the box is unusable.
void draw_svg(Image& picture, std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
              std::uint32_t x, std::uint32_t y);

// Premultiplied colour to straight alpha, as the rasteriser's canvas is read back.
std::uint8_t unpremultiply(std::uint8_t colour, std::uint8_t alpha);

}  // namespace corvanel::render
