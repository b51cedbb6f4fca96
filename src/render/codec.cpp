/*
 * Routes picture bytes to the decoder for their format and reads picture sizes without decoding
 * pixels. A file-name extension is turned into a format, and that format alone picks the decoder,
 * so the bytes aren't consulted for the choice. The size query works the other way round: it
 * ignores names and goes by the leading bytes, parsing the PNG header here and handing JPEG data
 * to jpeg_size.
 */
#include "render/codec.h"

#include <algorithm>
#include <cstring>

namespace corvanel::render {

std::optional<RasterFormat> raster_format_for_extension(std::string_view extension) {
    std::string lower(extension);
    // Folded by hand for A to Z alone, so the result doesn't depend on the C locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "png" || lower == "apng") return RasterFormat::png;
    if (lower == "jpg" || lower == "jpeg" || lower == "jfif") return RasterFormat::jpeg;
    if (lower == "gif") return RasterFormat::gif;
    if (lower == "bmp") return RasterFormat::bmp;
    return std::nullopt;
}

tl::expected<Image, std::string> decode_raster(RasterFormat format, std::span<const std::uint8_t> data,
                                               const DecodeLimit& limit) {
    switch (format) {
        case RasterFormat::png:
            return decode_png(data, limit);
        case RasterFormat::jpeg:
            return decode_jpeg(data, limit);
        case RasterFormat::gif:
            return decode_gif(data, limit);
        case RasterFormat::bmp:
            return decode_bmp(data, limit);
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return tl::unexpected(std::string("That picture format isn't supported"));
}

namespace {
constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG numbers are big-endian: bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

// Declared here because codec.h doesn't offer it; the definition is in codec_jpeg.cpp.
tl::expected<PictureSize, std::string> jpeg_size(std::span<const std::uint8_t> data);

tl::expected<PictureSize, std::string> png_or_jpeg_size(std::span<const std::uint8_t> data) {
    if (data.size() >= 8 && std::memcmp(data.data(), png_signature, 8) == 0) {
        // The first chunk of every PNG is its 13-byte IHDR: width and height come first.
        if (data.size() < 24 || be32(data.data() + 8) != 13 ||
            std::memcmp(data.data() + 12, "IHDR", 4) != 0) {
            return tl::unexpected(std::string("The PNG picture has no readable header"));
        }
        const std::uint32_t w = be32(data.data() + 16);
        const std::uint32_t h = be32(data.data() + 20);
        // PNG limits both sides to 2^31 − 1.
        if (w == 0 || h == 0 || w > 0x7FFFFFFFU || h > 0x7FFFFFFFU) {
            return tl::unexpected(std::string("The PNG picture has an impossible size"));
        }
        return PictureSize{w, h};
    }
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return jpeg_size(data);
    }
    return tl::unexpected(std::string("That isn't a PNG or JPEG picture"));
}

}  // namespace corvanel::render
