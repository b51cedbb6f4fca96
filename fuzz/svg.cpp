// SVG documents: the pre-pass, the parser and the rasteriser, into a small box both ways.

#include "fuzz_input.h"
#include "render/svg/svg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    const auto input = fuzz::bytes(data, size);
    (void)render::render_svg_cover(input, 24, 16);
    render::Image picture(24, 24, render::Image::rgb);
    render::draw_svg(picture, input, 20, 20, 2, 2);
    return 0;
}
