/*
 * Builds small encoded pictures in memory, so that codec and loader tests need no picture files.
 * The PNG makers write their bytes by hand: rows are laid out with a filter byte each, wrapped as
 * one uncompressed zlib block, then framed as chunks with computed CRCs, which gives control over
 * depth, interlacing and deliberately incomplete files. JPEG and GIF go through libjpeg and
 * giflib, whose calls must keep their order, and BMP is a fixed header plus padded rows. Nothing
 * is shared between calls; each function returns a buffer of its own.
 */
#include "picture_fixtures.h"

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>

#include <cstring>
#include <stdexcept>

#include "render/codec.h"

namespace corvanel::render::fixtures {
namespace {

// Highest byte first, as PNG stores lengths, sizes and CRCs: 13 becomes 00 00 00 0D.
void put32be(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16le(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(Bytes& b, std::uint32_t v) {
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}

// The CRC-32 that PNG uses, worked bit by bit without a table. It starts from all ones and is
// inverted at the end.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
    }
    return ~c;
}

// giflib's output callback: UserData is the vector handed to EGifOpen. It must return n, because
// giflib takes any other count as a failed write.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

}  // namespace

// Values wrap at 256, so column 26 has red 260 - 256 = 4. With four channels alpha falls by one
// per column from 255, which leaves just the first column opaque in pictures up to 256 wide.
Image pattern(std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
    Image img(w, h, channels);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = img.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 10);
            p[1] = static_cast<std::uint8_t>(y * 10);
            p[2] = 200;
            if (channels == Image::rgba) p[3] = static_cast<std::uint8_t>(255 - x);
        }
    }
    return img;
}

Bytes png_of(const Image& image) {
    auto bytes = encode_png(image);
    if (!bytes) throw std::runtime_error(bytes.error());
    return *bytes;
}

Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put32be(b, 13);
    // A chunk's CRC covers its type and data but not its length, so the start is noted after the
    // length is written.
    const std::size_t chunk = b.size();
    for (char c : std::string("IHDR")) b.push_back(static_cast<std::uint8_t>(c));
    put32be(b, w);
    put32be(b, h);
    b.insert(b.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
    put32be(b, crc32(b.data() + chunk, b.size() - chunk));
    for (const char* name : {"IDAT", "IEND"}) {  // empty chunks: no pixel data at all
        put32be(b, 0);
        b.insert(b.end(), name, name + 4);
        put32be(b, crc32(reinterpret_cast<const std::uint8_t*>(name), 4));
    }
    return b;
}

namespace {
// `name` must have four characters; the length counts the data alone.
void put_chunk(Bytes& b, const char* name, const Bytes& data) {
    put32be(b, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = b.size();
    b.insert(b.end(), name, name + 4);
    b.insert(b.end(), data.begin(), data.end());
    put32be(b, crc32(b.data() + start, b.size() - start));
}
}  // namespace

namespace {
// A PNG of raw filtered rows (filter byte and samples per row) in one stored zlib block, with
// `chunks` (type, data) placed between IHDR and IDAT.
Bytes stored_png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type,
                 const Bytes& raw, const std::vector<std::pair<std::string, Bytes>>& chunks = {},
                 std::uint8_t interlace = 0) {
    Bytes z = {0x78, 0x01, 0x01};  // zlib header, one final stored block
    // A stored block gives its length and then the complement, both little-endian: 10 bytes give
    // 0A 00 F5 FF. The length has 16 bits, so `raw` must stay within 65535 bytes.
    put16le(z, static_cast<std::uint32_t>(raw.size()));
    put16le(z, static_cast<std::uint32_t>(~raw.size() & 0xFFFF));
    z.insert(z.end(), raw.begin(), raw.end());
    // Adler-32 of the uncompressed bytes, which ends a zlib stream and is big-endian, unlike the
    // block length. A single byte 5 gives a = 6 and b2 = 6, stored as 00 06 00 06.
    std::uint32_t a = 1, b2 = 0;
    for (std::uint8_t v : raw) a = (a + v) % 65521, b2 = (b2 + a) % 65521;
    put32be(z, (b2 << 16) | a);

    Bytes ihdr;
    put32be(ihdr, w);
    put32be(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, interlace});
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", ihdr);
    for (const auto& [type, data] : chunks) put_chunk(png, type.c_str(), data);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}
}  // namespace

Bytes png_interlaced_of(const Image& image) {
    // The seven passes, each a small picture of its own: start column and row, then steps.
    static constexpr std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const std::uint32_t size = image.channels();
    Bytes raw;
    for (const auto& [x0, y0, dx, dy] : passes) {
        // A pass without columns must add nothing, or its rows would leave stray filter bytes. A
        // pass without rows ends in the loop below. A 1 × 1 picture thus yields one filter byte
        // and one pixel, from the first pass.
        if (x0 >= image.width()) continue;
        for (std::uint32_t y = y0; y < image.height(); y += dy) {
            raw.push_back(0);
            for (std::uint32_t x = x0; x < image.width(); x += dx) {
                raw.insert(raw.end(), image.pixel(x, y), image.pixel(x, y) + size);
            }
        }
    }
    return stored_png(image.width(), image.height(), 8, image.channels() == Image::rgba ? 6 : 2, raw, {}, 1);
}

Bytes png16_grey_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& samples) {
    Bytes raw;  // filter byte 0, then big-endian samples, per row
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < w; ++x) {
            raw.push_back(static_cast<std::uint8_t>(samples[y * w + x] >> 8));
            raw.push_back(static_cast<std::uint8_t>(samples[y * w + x]));
        }
    }
    return stored_png(w, h, 16, 0, raw);  // 16-bit grey
}

Bytes png_palette_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& palette_rgb,
                     const std::vector<std::uint8_t>& indices, const Bytes& alphas) {
    Bytes raw;  // filter byte 0, then one 8-bit index per pixel, per row
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        // `indices` must hold at least w * h entries.
        raw.insert(raw.end(), indices.begin() + y * w, indices.begin() + (y + 1) * w);
    }
    Bytes plte;
    for (const std::uint32_t c : palette_rgb) {
        plte.insert(plte.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                 static_cast<std::uint8_t>(c)});
    }
    // PLTE has to come before tRNS. `alphas` may be shorter than the palette; PNG treats the
    // remaining colours as opaque.
    std::vector<std::pair<std::string, Bytes>> chunks{{"PLTE", plte}};
    if (!alphas.empty()) chunks.emplace_back("tRNS", alphas);
    return stored_png(w, h, 8, 3, raw, chunks);
}

Bytes jpeg_of(const Image& rgb, int quality, bool grey, bool progressive) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error handler must be in place before the compressor is created. The standard one ends
    // the process on a fatal error, so no failure returns here.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = rgb.width();
    cinfo.image_height = rgb.height();
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so it is set first. The calls below override
    // them, and the progressive scans come last because they depend on the final components.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.row(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // libjpeg allocated `out` and leaves it to the caller even after the destroy, so it is copied
    // and then freed.
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

Bytes gif_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& palette_rgb,
             const std::vector<std::uint8_t>& indices, int transparent) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &err);
    // giflib wants a power of two of colours, so the table has four entries: missing ones stay
    // black and further ones are ignored.
    std::vector<GifColorType> colours(4);
    for (std::size_t i = 0; i < palette_rgb.size() && i < 4; ++i) {
        colours[i] = {static_cast<GifByteType>(palette_rgb[i] >> 16),
                      static_cast<GifByteType>(palette_rgb[i] >> 8),
                      static_cast<GifByteType>(palette_rgb[i])};
    }
    ColorMapObject* map = GifMakeMapObject(4, colours.data());
    // Selects GIF89a, which the transparency extension needs. It comes before the screen
    // descriptor because that call writes the version.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 2, 0, map);
    // The extension applies to the image that follows, so it goes before the image descriptor. A
    // negative index leaves it out.
    if (transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = transparent;
        GifByteType ext[4];
        const size_t len = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    }
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    std::vector<GifPixelType> line(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) line[x] = indices[y * w + x];
        EGifPutLine(gif, line.data(), static_cast<int>(w));
    }
    // Closing writes the trailer and frees `gif`, so `out` is complete only from here. giflib
    // keeps its own copy of the map; ours is freed separately.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

Bytes bmp24_of(const Image& rgb) {
    // Rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
    const std::uint32_t row = (rgb.width() * 3 + 3) / 4 * 4;
    Bytes b = {'B', 'M'};
    // The pixels start at 54, after a 14-byte file header and a 40-byte info header.
    put32le(b, 54 + row * rgb.height());
    put32le(b, 0);
    put32le(b, 54);
    put32le(b, 40);
    put32le(b, rgb.width());
    // A positive height means that the bottom row comes first.
    put32le(b, rgb.height());
    put16le(b, 1);
    put16le(b, 24);
    for (int i = 0; i < 6; ++i) put32le(b, 0);
    // The test comes before the decrement, so the unsigned counter runs from height - 1 to 0 and a
    // height of 0 writes no rows.
    for (std::uint32_t y = rgb.height(); y-- > 0;) {
        const std::size_t start = b.size();
        for (std::uint32_t x = 0; x < rgb.width(); ++x) {
            const auto* p = rgb.pixel(x, y);
            b.insert(b.end(), {p[2], p[1], p[0]});
        }
        b.resize(start + row, 0);
    }
    return b;
}

}  // namespace corvanel::render::fixtures

namespace corvanel::render::fixtures {

Bytes png_claiming(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, const char* chunk,
                   std::uint32_t claimed) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32be(ihdr, w);
    put32be(ihdr, h);
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
    put_chunk(b, "IHDR", ihdr);
    // The claimed length is written as given, whatever follows. Ten bytes come after the chunk
    // type, a keyword, its terminating zero and two characters, with no CRC and no further chunk,
    // so a reader that believes a larger claim runs into the end of the data.
    put32be(b, claimed);
    b.insert(b.end(), chunk, chunk + 4);
    b.insert(b.end(), {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x', 'y'});
    return b;
}

}  // namespace corvanel::render::fixtures
