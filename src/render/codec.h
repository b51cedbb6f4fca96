#pragma once

// Decoding and encoding of raster pictures. Decoders work on bytes in memory, check the
// decoded size from the picture's header before any pixel is decoded, and give 8-bit RGB
// (pictures without transparency) or RGBA with straight alpha (pictures with it).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "render/image.h"

namespace corvanel::render {

// The most bytes a decoded picture may take, counted in the file's own pixel layout.
inline constexpr std::uint64_t max_decoded_bytes = 536'870'912;

// What one decode may take: at most `bytes` for its picture. When `admit` is given, it is
// asked for the bytes the picture will take once its header is read, before anything is
// allocated for it; its false ends the decode with nothing decoded.
struct DecodeLimit {
    DecodeLimit(std::uint64_t bytes = max_decoded_bytes,  // NOLINT: a plain byte count converts
                std::function<bool(std::uint64_t)> admit = {})
        : bytes(bytes), admit(std::move(admit)) {}
    std::uint64_t bytes;
    std::function<bool(std::uint64_t)> admit;

    bool allows(std::uint64_t need) const { return need <= bytes && (!admit || admit(need)); }
};

enum class RasterFormat : std::uint8_t { png, jpeg, gif, bmp };

// The decoder for a file-name extension (without the dot), compared in ASCII lower case:
// png and apng, jpg, jpeg and jfif, gif, bmp. Every other extension has none.
std::optional<RasterFormat> raster_format_for_extension(std::string_view extension);

tl::expected<Image, std::string> decode_png(std::span<const std::uint8_t> data,
                                            const DecodeLimit& limit = {});
tl::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> data,
                                             const DecodeLimit& limit = {});
// The first frame, placed on a transparent picture of the GIF's screen size.
tl::expected<Image, std::string> decode_gif(std::span<const std::uint8_t> data,
                                            const DecodeLimit& limit = {});
tl::expected<Image, std::string> decode_bmp(std::span<const std::uint8_t> data,
                                            const DecodeLimit& limit = {});
tl::expected<Image, std::string> decode_raster(RasterFormat format, std::span<const std::uint8_t> data,
                                               const DecodeLimit& limit = {});

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The width and height of a PNG or JPEG picture in memory, read from its header alone; the
// format is recognised from the leading bytes.
tl::expected<PictureSize, std::string> png_or_jpeg_size(std::span<const std::uint8_t> data);

// A PNG file of an RGB or RGBA picture.
tl::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image);

}  // namespace corvanel::render
