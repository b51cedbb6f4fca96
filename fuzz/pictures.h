#pragma once

// One picture decoder under the program's decoded-size limit; a picture that decodes goes on
// as a key's own picture does (scaled to cover its box, made RGBA, its centre cut out) and as
// a page picture does (made RGB). The box comes from the file's last two bytes, so boxes
// smaller and larger than the picture, of any proportions, are tried.

#include <algorithm>

#include "fuzz_input.h"
#include "render/codec.h"
#include "render/resample.h"

namespace corvanel::fuzz {

inline int decode_picture(render::RasterFormat format, const std::uint8_t* data, std::size_t size) {
    auto image = render::decode_raster(format, bytes(data, size));
    if (!image) return 0;
    require(image->bytes().size() == std::size_t{image->width()} * image->height() * image->channels(),
            "a decoded picture holds exactly its pixels");
    const std::uint32_t pw = size >= 2 ? 8U + data[size - 1] % 200U : 24U;
    const std::uint32_t ph = size >= 2 ? 8U + data[size - 2] % 120U : 24U;
    const render::Image covered = render::to_rgba(render::resize_to_cover(*image, pw, ph, render::Filter::triangle));
    require(covered.width() == pw && covered.height() == ph, "a covered picture has the size of its box");
    const std::uint32_t w = 95, h = 95;
    (void)render::crop(covered, pw > w ? (pw - w) / 2 : 0, ph > h ? (ph - h) / 2 : 0, std::min(pw, w),
                       std::min(ph, h));
    (void)render::to_rgb(render::resize_to_cover(*image, 24, 24, render::Filter::triangle));
    return 0;
}

}  // namespace corvanel::fuzz
