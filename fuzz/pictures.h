#pragma once

// One picture decoder under the program's decoded-size limit; a picture that decodes is
// scaled to cover a key, as the key picture does with it.

#include "fuzz_input.h"
#include "render/codec.h"
#include "render/resample.h"

namespace corvanel::fuzz {

inline int decode_picture(render::RasterFormat format, const std::uint8_t* data, std::size_t size) {
    auto image = render::decode_raster(format, bytes(data, size));
    if (!image) return 0;
    require(image->bytes().size() == std::size_t{image->width()} * image->height() * image->channels(),
            "a decoded picture holds exactly its pixels");
    (void)render::resize_to_cover(*image, 24, 24, render::Filter::triangle);
    return 0;
}

}  // namespace corvanel::fuzz
