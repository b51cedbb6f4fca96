/*
 * Turns the bytes of a font file into glyph numbers, advances, kerning and coverage grids, with
 * FreeType doing the parsing and filling. Loading checks the face, gathers its Unicode maps and
 * kerning pairs, and fills the ASCII table before the font is handed out. Text then goes from
 * character to glyph, and from glyph to a grid of coverage bytes cut to the picture, which is
 * cached under its exact inputs. The FreeType face is shared, changing state, so the calls that
 * select a map or load a glyph hold one mutex.
 */
#include "render/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/base/read_file.h"

namespace corvanel::render {
namespace {

constexpr std::uint64_t max_font_file_bytes = 256ULL * 1024 * 1024;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One format-0 subtable of `kern`: pairs (left << 16 | right) in ascending order.
struct KernPairs {
    std::vector<std::pair<std::uint32_t, std::int16_t>> pairs;
};

// Reads a format-0 pair list at `p` (its nPairs field) within [p, end); gives false when
// it does not fit.
bool read_pairs(const std::uint8_t* p, const std::uint8_t* end, KernPairs& out) {
    if (end - p < 8) return false;
    const std::size_t count = be16(p);
    p += 8;
    // Dividing the space left avoids a product of untrusted numbers and rejects the list before
    // memory is reserved: 20 bytes left hold at most 3 pairs, so a count of 4 fails.
    if (static_cast<std::size_t>(end - p) / 6 < count) return false;
    out.pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i, p += 6) {
        out.pairs.emplace_back((std::uint32_t{be16(p)} << 16) | be16(p + 2),
                               static_cast<std::int16_t>(be16(p + 4)));
    }
    // `kerning` searches by halves, so the file's own order isn't relied on. Of duplicate pairs
    // the stable sort keeps the first in front, and that is the one found.
    std::stable_sort(out.pairs.begin(), out.pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// The horizontal format-0 subtables without variation data, in table order. Both the
// OpenType (version 0) and the Apple (version 1.0) layouts are read; a damaged table ends
// the list where the damage starts.
std::vector<KernPairs> read_kern(const std::vector<std::uint8_t>& t) {
    std::vector<KernPairs> out;
    const std::uint8_t* p = t.data();
    const std::uint8_t* end = t.data() + t.size();
    if (t.size() < 4) return out;
    if (be16(p) == 0) {
        std::size_t count = be16(p + 2);
        p += 4;
        for (; count > 0 && end - p >= 6; --count) {
            const std::uint16_t length = be16(p + 2);
            const std::uint16_t coverage = be16(p + 4);
            const int format = coverage >> 8;
            const bool horizontal = (coverage & 1U) != 0;
            if (format == 0) {
                KernPairs pairs;
                if (!read_pairs(p + 6, end, pairs)) break;
                // The size comes from the pair count instead: 11000 pairs take 66014 bytes, which
                // a 16-bit length field would hold as 478.
                const std::size_t size = 6 + 8 + pairs.pairs.size() * 6;  // the length field may wrap
                if (horizontal) out.push_back(std::move(pairs));
                p += size;
            } else {
                // The length counts the 6-byte header, so a smaller one is damage; a length of 0
                // would read the same header again until the count ran out.
                if (length < 6) break;
                p += length;
            }
        }
    } else if (be32(p) == 0x00010000U && t.size() >= 8) {
        std::size_t count = be32(p + 4);
        p += 8;
        for (; count > 0 && end - p >= 8; --count) {
            const std::uint32_t length = be32(p);
            const std::uint16_t coverage = be16(p + 4);
            const bool vertical = (coverage & 0x8000U) != 0;
            const bool variation = (coverage & 0x2000U) != 0;
            // Checked before the pairs are read, as the subtable's own length is the limit given
            // to `read_pairs` and the step to the next header.
            if (length < 8 || length > static_cast<std::size_t>(end - p)) break;
            if ((coverage & 0xFFU) == 0 && !vertical && !variation) {
                KernPairs pairs;
                if (!read_pairs(p + 8, p + length, pairs)) break;
                out.push_back(std::move(pairs));
            }
            p += length;
        }
    }
    return out;
}

float clamp_coord(float v) {
    // Keeps the later cast to a 64-bit integer in range, even for an infinite value.
    return std::clamp(v, -1.0e9F, 1.0e9F);
}
// Outline points far beyond the grid only need to stay far beyond it, and within the range
// the rasteriser computes in.
float clamp_outline(float v) {
    // At this limit a coordinate times 64 is 64,000,000, which fits a 32-bit integer.
    return std::clamp(v, -1.0e6F, 1.0e6F);
}

}  // namespace

// What one coverage grid depends on, bit for bit.
struct CoverageKey {
    std::uint16_t glyph;
    // Scale and offsets are held as the bits of their floats, so 0.0 and -0.0 are different keys
    // and a NaN still equals itself.
    std::uint32_t scale, ox, oy;
    std::uint32_t width, height;
    bool operator==(const CoverageKey&) const = default;
};
struct CoverageKeyHash {
    std::size_t operator()(const CoverageKey& k) const noexcept {
        std::uint64_t h = k.glyph;
        // Multiplying before each field is mixed in makes its position count, so swapping width
        // and height changes the hash.
        for (const std::uint32_t v : {k.scale, k.ox, k.oy, k.width, k.height}) h = h * 0x100000001B3ULL ^ v;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct Font::Impl {
    // Coverage grids already made: a key drawn again with the same text at the same place
    // costs no rasterising. Emptied whole when it reaches this many grids.
    static constexpr std::size_t max_cached_coverages = 4096;

    // FreeType reads the font from this buffer without copying it, so it must stay unchanged for
    // as long as the face is open.
    std::vector<std::uint8_t> bytes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<FT_CharMap> unicode_maps;
    std::vector<KernPairs> kern;
    // Guards the face's selected map and glyph slot as well as the grids below. The kerning pairs
    // and the ASCII table are filled while loading and read without it.
    mutable std::mutex mutex;
    mutable std::unordered_map<CoverageKey, std::shared_ptr<const Coverage>, CoverageKeyHash> coverages;
    // Glyph and advance of each ASCII character, as glyph_index and advance give them.
    std::array<Font::CharGlyph, 128> ascii{};

    ~Impl() {
        // The face goes first, since closing the library would free it too. The null checks cover
        // a load that failed part way.
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }

    // Loads a glyph's unscaled outline into the face's slot; false when it has none.
    bool load_outline(std::uint16_t glyph) const {
        // Needs the mutex held: the slot is overwritten by the next load. The points stay in font
        // units. A glyph without points, such as a space, gives false.
        if (FT_Load_Glyph(
                face, glyph,
                FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM) != 0) {
            return false;
        }
        const FT_GlyphSlot slot = face->glyph;
        return slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0;
    }

    std::optional<GlyphBox> loaded_box() const {
        FT_BBox cbox{};
        // Works on the outline loaded last. The control box also takes in points off the curve, so
        // it may be larger than the shape but doesn't cut it.
        FT_Outline_Get_CBox(&face->glyph->outline, &cbox);
        if (cbox.xMin >= cbox.xMax || cbox.yMin >= cbox.yMax) return std::nullopt;
        return GlyphBox{static_cast<std::int32_t>(cbox.xMin), static_cast<std::int32_t>(cbox.yMin),
                        static_cast<std::int32_t>(cbox.xMax), static_cast<std::int32_t>(cbox.yMax)};
    }
};

// Font y runs up and picture y down, so `ymax` gives the top. With y from -2 to 10, scale 0.25 and
// `oy` 20, the edges 17.5 and 20.5 round outwards to rows 17 up to 21.
PixelBox glyph_pixel_box(const GlyphBox& box, float scale, float ox, float oy) {
    auto whole = [](float v) { return static_cast<std::int64_t>(clamp_coord(v)); };
    return PixelBox{
        whole(std::floor(ox + static_cast<float>(box.xmin) * scale)),
        whole(std::floor(oy - static_cast<float>(box.ymax) * scale)),
        whole(std::ceil(ox + static_cast<float>(box.xmax) * scale)),
        whole(std::ceil(oy - static_cast<float>(box.ymin) * scale)),
    };
}

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

tl::expected<std::shared_ptr<const Font>, std::string> Font::load(std::vector<std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    impl->bytes = std::move(bytes);
    if (FT_Init_FreeType(&impl->library) != 0) {
        return tl::unexpected(std::string("Couldn't start the font engine"));
    }
    if (FT_New_Memory_Face(impl->library, impl->bytes.data(), static_cast<FT_Long>(impl->bytes.size()), 0,
                           &impl->face) != 0) {
        return tl::unexpected(std::string("That file isn't a font Corvanel can read"));
    }
    FT_Face face = impl->face;
    if (!FT_IS_SCALABLE(face)) {
        return tl::unexpected(std::string("That font has no outlines"));
    }
    // The descender is normally negative, so this is the full height: 800 and -200 give 1000.
    if (face->ascender - face->descender <= 0) {
        return tl::unexpected(std::string("That font has no usable ascent and descent"));
    }
    for (FT_Int i = 0; i < face->num_charmaps; ++i) {
        if (face->charmaps[i]->encoding == FT_ENCODING_UNICODE) {
            impl->unicode_maps.push_back(face->charmaps[i]);
        }
    }
    FT_ULong length = 0;
    // A null buffer with length 0 asks only for the table's size. A font without a readable `kern`
    // table still loads, just without pairs.
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) == 0 && length > 0) {
        std::vector<std::uint8_t> table(length);
        if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, table.data(), &length) == 0) {
            impl->kern = read_kern(table);
        }
    }
    std::shared_ptr<const Font> font(new Font(std::move(impl)));
    auto& ascii = font->impl_->ascii;
    // Filled before the font is returned, so no other thread can see the table half made.
    for (char32_t ch = 0; ch < ascii.size(); ++ch) {
        const std::uint16_t g = font->glyph_index(ch);
        ascii[ch] = {g, font->advance(g)};
    }
    return font;
}

tl::expected<std::shared_ptr<const Font>, std::string> Font::load_file(const std::filesystem::path& path) {
    auto bytes = platform::read_regular_file(path, max_font_file_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    return load(std::move(*bytes));
}

std::int16_t Font::ascender() const {
    return impl_->face->ascender;
}
std::int16_t Font::descender() const {
    return impl_->face->descender;
}

std::uint16_t Font::glyph_index(char32_t ch) const {
    std::lock_guard lock(impl_->mutex);
    for (FT_CharMap map : impl_->unicode_maps) {
        // The selected map is state of the shared face and stays as the last lookup left it, so it
        // is compared each time.
        if (impl_->face->charmap != map) FT_Set_Charmap(impl_->face, map);
        // Glyph 0 means the map lacks the character; the next Unicode map is then tried, and 0
        // comes back once none has it.
        if (const FT_UInt g = FT_Get_Char_Index(impl_->face, ch); g != 0 && g <= 0xFFFF) {
            return static_cast<std::uint16_t>(g);
        }
    }
    return 0;
}

std::int32_t Font::advance(std::uint16_t glyph) const {
    std::lock_guard lock(impl_->mutex);
    FT_Fixed value = 0;
    if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &value) != 0) return 0;
    return static_cast<std::int32_t>(value);
}

Font::CharGlyph Font::char_glyph(char32_t ch) const {
    if (ch < impl_->ascii.size()) return impl_->ascii[ch];
    const std::uint16_t g = glyph_index(ch);
    return {g, advance(g)};
}

std::int16_t Font::kerning(std::uint16_t left, std::uint16_t right) const {
    // Built as in `read_pairs`: left 3 and right 5 give 0x00030005.
    const std::uint32_t key = (std::uint32_t{left} << 16) | right;
    for (const KernPairs& table : impl_->kern) {
        const auto it = std::lower_bound(table.pairs.begin(), table.pairs.end(), key,
                                         [](const auto& e, std::uint32_t k) { return e.first < k; });
        // The first table with the pair decides; values from later tables aren't added.
        if (it != table.pairs.end() && it->first == key) return it->second;
    }
    return 0;
}

std::optional<GlyphBox> Font::glyph_box(std::uint16_t glyph) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->load_outline(glyph)) return std::nullopt;
    return impl_->loaded_box();
}

std::shared_ptr<const Coverage> Font::rasterise(std::uint16_t glyph, float scale, float ox, float oy,
                                                std::uint32_t width, std::uint32_t height) const {
    std::lock_guard lock(impl_->mutex);
    const CoverageKey key{glyph,
                          std::bit_cast<std::uint32_t>(scale),
                          std::bit_cast<std::uint32_t>(ox),
                          std::bit_cast<std::uint32_t>(oy),
                          width,
                          height};
    if (const auto found = impl_->coverages.find(key); found != impl_->coverages.end()) return found->second;
    auto made = rasterise_locked(glyph, scale, ox, oy, width, height);
    std::shared_ptr<const Coverage> kept;
    if (made) kept = std::make_shared<const Coverage>(std::move(*made));
    if (impl_->coverages.size() >= Impl::max_cached_coverages) impl_->coverages.clear();
    // A null result is kept too, so a glyph with nothing to draw isn't loaded again. Emptying the
    // cache leaves grids already handed out alive through their shared pointers.
    impl_->coverages.emplace(key, kept);
    return kept;
}

// The caller holds the mutex, as this loads the shared slot and then changes its points in place.
std::optional<Coverage> Font::rasterise_locked(std::uint16_t glyph, float scale, float ox, float oy,
                                               std::uint32_t width, std::uint32_t height) const {
    if (!impl_->load_outline(glyph)) return std::nullopt;
    const auto box = impl_->loaded_box();
    if (!box) return std::nullopt;
    const PixelBox px = glyph_pixel_box(*box, scale, ox, oy);
    // Only the part inside the picture is rasterised; the rest would be skipped anyway.
    const std::int64_t left = std::max<std::int64_t>(px.left, 0);
    const std::int64_t top = std::max<std::int64_t>(px.top, 0);
    // A box from -3 to 7 in a picture 100 wide is cut to columns 0 up to 7; one wholly outside
    // ends with left not below right and gives no grid.
    const std::int64_t right = std::min<std::int64_t>(px.right, width);
    const std::int64_t bottom = std::min<std::int64_t>(px.bottom, height);
    if (left >= right || top >= bottom) return std::nullopt;

    Coverage cov;
    cov.left = static_cast<std::int32_t>(left);
    cov.top = static_cast<std::int32_t>(top);
    cov.width = static_cast<std::uint32_t>(right - left);
    cov.height = static_cast<std::uint32_t>(bottom - top);
    cov.values.assign(std::size_t{cov.width} * cov.height, 0);

    // Font units to 26.6 pixels with the grid's bottom-left corner as the origin and y up.
    FT_Outline& outline = impl_->face->glyph->outline;
    const float bx = ox - static_cast<float>(left);
    // The baseline's height above the grid's bottom edge: with `bottom` 21 and `oy` 20 it is 1
    // pixel, so a point at y 0 lands at 64 in 26.6 units.
    const float by = static_cast<float>(bottom) - oy;
    for (short i = 0; i < outline.n_points; ++i) {
        // The box had to be measured before this, since the font units are overwritten here; the
        // next load brings them back.
        FT_Vector& v = outline.points[i];
        v.x = std::lround(clamp_outline(static_cast<float>(v.x) * scale + bx) * 64.0F);
        v.y = std::lround(clamp_outline(static_cast<float>(v.y) * scale + by) * 64.0F);
    }
    FT_Bitmap bitmap{};
    bitmap.rows = cov.height;
    bitmap.width = cov.width;
    // A positive pitch puts the top row first in the buffer, matching `top` as the grid's first
    // row.
    bitmap.pitch = static_cast<int>(cov.width);
    bitmap.buffer = cov.values.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    // The rasteriser fills by the non-zero rule and caps a pixel's coverage at full, so
    // overlapping contours never darken or brighten beyond the text colour.
    if (FT_Outline_Get_Bitmap(impl_->library, &outline, &bitmap) != 0) return std::nullopt;
    return cov;
}

}  // namespace corvanel::render
