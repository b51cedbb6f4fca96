// Font files: loading, laying out a line with kerning pairs, and drawing it.

#include <vector>

#include "fuzz_input.h"
#include "render/font.h"
#include "render/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    auto font = render::Font::load(std::vector<std::uint8_t>(data, data + size));
    if (!font) return 0;
    render::Image picture(48, 24, render::Image::rgb);
    for (const float px : {0.5F, 12.0F, 40.0F}) {
        (void)render::layout_text(**font, px, "AV Wa 1");
        render::draw_text(picture, **font, px, "AV\xE2\x82\xAC\xF0\x9F\x98\x80", -3.5F, 2.25F, {255, 255, 255});
    }
    return 0;
}
