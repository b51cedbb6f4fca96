// BMP by hand: the core, info and V2 to V5 headers; 1, 4 and 8 bits with a colour table;
// 16 and 32 bits plain or with bit-field masks; 24 bits. Run-length encoded files are not
// read.

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "render/codec.h"

namespace corvanel::render {
namespace {

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

tl::expected<Image, std::string> fail(std::string_view why) {
    return tl::unexpected(fmt::format("Couldn't read the BMP picture: {}", why));
}

// One colour channel described by a bit mask, scaled to 0..255.
struct Field {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    // A mask of 0x03E0 gives shift 5 and max 31. A zero mask leaves max at 0, which marks the
    // channel as absent.
    explicit Field(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        max = m >> shift;
    }
    // Adding max / 2 rounds to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. The product is
    // 64-bit because a wide mask times 255 would overflow 32 bits.
    std::uint8_t get(std::uint32_t v) const {
        if (max == 0) return 0;
        return static_cast<std::uint8_t>((std::uint64_t{(v & mask) >> shift} * 255 + max / 2) / max);
    }
};

constexpr std::uint32_t bi_rgb = 0, bi_bitfields = 3, bi_alphabitfields = 6;

}  // namespace

// Works in three stages: the header settles size, depth, masks and channels; then the size limit,
// the colour table and the length of the pixel data are checked; only then is the picture made and
// filled. The pixel loop does no bounds checks of its own and relies on those earlier ones.
tl::expected<Image, std::string> decode_bmp(std::span<const std::uint8_t> data, const DecodeLimit& limit) {
    const std::size_t n = data.size();
    const std::uint8_t* d = data.data();
    // 18 bytes hold the 14-byte file header and the size field of the header after it.
    if (n < 18 || d[0] != 'B' || d[1] != 'M') return fail("it isn't a BMP file");
    const std::uint32_t pixel_offset = le32(d + 10);
    const std::uint32_t header = le32(d + 14);
    // The sum is 64-bit so that a huge header size can't wrap round and pass. Fields inside the
    // stated header can be read freely after this.
    if (header < 12 || n < 14 + std::uint64_t{header}) return fail("its header is damaged");

    std::int64_t width = 0, height = 0;
    std::uint16_t bits = 0;
    std::uint32_t compression = bi_rgb, colours_used = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};
    // Colour table entries are blue, green, red and a fourth unused byte; the 12-byte core header
    // leaves that byte out.
    std::size_t palette_entry = 4;
    if (header == 12) {
        width = le16(d + 18);
        height = le16(d + 20);
        bits = le16(d + 24);
        palette_entry = 3;
    } else {
        if (header < 40) return fail("its header is damaged");
        width = static_cast<std::int32_t>(le32(d + 18));
        height = static_cast<std::int32_t>(le32(d + 22));
        bits = le16(d + 28);
        compression = le32(d + 30);
        colours_used = le32(d + 46);
        if (compression == bi_bitfields || compression == bi_alphabitfields) {
            // Masks follow a 40-byte header, or sit inside the longer ones.
            const std::size_t count = compression == bi_alphabitfields ? 4 : 3;
            const std::size_t at = 14 + 40;
            // With a 40-byte header the masks lie beyond what the check above covered, so they
            // need their own.
            if (n < at + count * 4) return fail("its header is damaged");
            for (std::size_t i = 0; i < count; ++i) masks[i] = le32(d + at + i * 4);
            // A header of 56 bytes or more has room for the alpha mask, at bytes 66 to 69, even
            // when the compression value promises only three masks.
            if (header >= 56) masks[3] = le32(d + at + 12);
        } else if (compression != bi_rgb) {
            return fail("compressed BMP files aren't supported");
        }
    }
    // A negative height means the rows are stored from the top down. Negating it in 64 bits also
    // works for −2^31.
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0) return fail("it has no pixels");
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);

    bool alpha = false;
    // Without masks in the file, 16 bits mean five per colour and 32 bits a byte per colour; the
    // spare bits are ignored, so the picture has no alpha.
    if (bits == 16 && compression == bi_rgb) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32 && compression == bi_rgb) {
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    }
    if ((bits == 16 || bits == 32) && masks[3] != 0) alpha = true;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return fail("its bit depth isn't supported");
    }
    const std::uint8_t channels = alpha ? Image::rgba : Image::rgb;
    // Asked before the picture is allocated. Sides of at most 2^31 − 1 and 2^31 with 4 channels
    // still fit in 64 bits.
    if (!limit.allows(std::uint64_t{w} * h * channels)) return fail("it's too big");

    std::vector<std::uint8_t> palette;  // RGB triples
    if (bits <= 8) {
        const std::size_t max_colours = std::size_t{1} << bits;
        std::size_t count =
            colours_used == 0 ? max_colours : std::min<std::size_t>(colours_used, max_colours);
        const std::size_t at = 14 + header + (compression == bi_bitfields && header == 40 ? 12 : 0);
        if (n < at + count * palette_entry) return fail("its colour table is cut short");
        // Sized for every index the depth can express, so a pixel can't point past the end: with
        // 10 colours at 4 bits, indexes 10 to 15 come out black.
        palette.resize(max_colours * 3, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = d + at + i * palette_entry;
            palette[i * 3] = e[2], palette[i * 3 + 1] = e[1], palette[i * 3 + 2] = e[0];
        }
    }

    // Rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes and are stored in 16.
    const std::uint64_t row_bytes = ((std::uint64_t{w} * bits + 31) / 32) * 4;
    // Dividing the remaining bytes avoids a product of row size and height that could overflow.
    // The first test keeps the subtraction from wrapping, and row_bytes is at least 4 because the
    // width isn't 0.
    if (pixel_offset > n || (n - pixel_offset) / row_bytes < h) return fail("its pixels are cut short");

    const Field fields[4] = {Field(masks[0]), Field(masks[1]), Field(masks[2]), Field(masks[3])};
    Image out(w, h, channels);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Bottom-up files store the last row first, so row 0 of the picture is read from stored
        // row h − 1.
        const std::uint8_t* src = d + pixel_offset + row_bytes * (top_down ? y : h - 1 - y);
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t x = 0; x < w; ++x, dst += channels) {
            switch (bits) {
                case 1:
                case 4:
                case 8: {
                    const std::size_t bit = std::size_t{x} * bits;
                    // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4
                    // and x = 1 by 0, both within byte 0.
                    const unsigned index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
                    std::memcpy(dst, palette.data() + index * 3, 3);
                    break;
                }
                case 24:
                    dst[0] = src[x * 3 + 2], dst[1] = src[x * 3 + 1], dst[2] = src[x * 3];
                    break;
                default: {
                    const std::uint32_t v = bits == 16 ? le16(src + x * 2) : le32(src + x * 4);
                    // The alpha field is reached only with four channels, which requires a nonzero
                    // alpha mask.
                    for (int c = 0; c < channels; ++c) dst[c] = fields[c].get(v);
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace corvanel::render
