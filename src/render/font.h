#pragma once

// A loaded TrueType or OpenType face: what text layout and drawing read of it (metrics,
// character map, advances, `kern` pair values, outlines) and the coverage rasteriser.
// Fonts never change once loaded and are shared by every thread that draws; calls into
// the glyph engine are serialised by a lock of the font's own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::render {

// A glyph's bounding box in font units, y growing upwards.
struct GlyphBox {
    std::int32_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

// Coverage of one glyph over a block of pixels: 0 uncovered, 255 fully covered; where the
// outline's contours overlap a pixel counts as fully covered at most.
struct Coverage {
    std::int32_t left = 0, top = 0;  // picture position of the grid's top-left pixel
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> values;  // row-major from the top
};

// The pixels a glyph touches: its box scaled by `scale`, flipped so that y grows downwards
// and placed with its origin at (ox, oy), widened to whole pixels (floor of the left and top
// edges, ceiling of the right and bottom ones), in 32-bit floating point.
struct PixelBox {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};
PixelBox glyph_pixel_box(const GlyphBox& box, float scale, float ox, float oy);

class Font {
public:
    // The first face of a font file's bytes.
    static tl::expected<std::shared_ptr<const Font>, std::string> load(std::vector<std::uint8_t> bytes);
    static tl::expected<std::shared_ptr<const Font>, std::string> load_file(
        const std::filesystem::path& path);

    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Ascent and descent in font units (the descent normally negative).
    std::int16_t ascender() const;
    std::int16_t descender() const;

    // The glyph of a character from the first Unicode character map that maps it; 0 when
    // none does.
    std::uint16_t glyph_index(char32_t ch) const;
    // Horizontal advance in font units.
    std::int32_t advance(std::uint16_t glyph) const;
    // glyph_index and the glyph's advance at once; ASCII characters are answered from a
    // table made at load.
    struct CharGlyph {
        std::uint16_t glyph = 0;
        std::int32_t advance = 0;
    };
    CharGlyph char_glyph(char32_t ch) const;
    // Pair value from the `kern` table: the first horizontal subtable without variation data
    // that holds the pair; 0 when none does.
    std::int16_t kerning(std::uint16_t left, std::uint16_t right) const;
    // The outline's bounding box; none for a glyph without outline or with an empty box.
    std::optional<GlyphBox> glyph_box(std::uint16_t glyph) const;

    // Coverage of the glyph's outline scaled by `scale`, flipped so that y grows downwards,
    // with its origin at the fractional picture position (ox, oy): over the glyph's pixel box
    // (see `glyph_pixel_box`) cut to the picture's pixels [0, width) × [0, height). None for
    // a glyph without outline or with an empty box, and when nothing of it is in the picture.
    // Grids are kept per glyph, scale, position and picture size, so the same text drawn
    // again at the same place is not rasterised again.
    // The grid is shared with the font's store of grids, never copied.
    std::shared_ptr<const Coverage> rasterise(std::uint16_t glyph, float scale, float ox, float oy,
                                              std::uint32_t width, std::uint32_t height) const;

    struct Impl;

private:
    explicit Font(std::unique_ptr<Impl> impl);
    std::optional<Coverage> rasterise_locked(std::uint16_t glyph, float scale, float ox, float oy,
                                             std::uint32_t width, std::uint32_t height) const;
    std::unique_ptr<Impl> impl_;
};

using SharedFont = std::shared_ptr<const Font>;

}  // namespace corvanel::render
