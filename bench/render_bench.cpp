// Drawing primitives of one key: a title line and a 48-pixel SVG glyph into a 95 × 95
// picture, and the deck-side rescale.

#include <benchmark/benchmark.h>

#include <string>

#include "render/resample.h"
#include "render/svg/svg.h"
#include "render/text.h"

namespace {

using namespace corvanel::render;

// A stroked glyph in the style of the built-in set: 24 × 24 view box, round caps.
const std::string glyph_svg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24' "
    "fill='none' stroke='#f0f2f5' stroke-width='2' stroke-linecap='round' "
    "stroke-linejoin='round'><path d='M11 5 6 9H2v6h4l5 4V5z'/>"
    "<path d='M15.54 8.46a5 5 0 0 1 0 7.07'/><path d='M19.07 4.93a10 10 0 0 1 0 14.14'/></svg>";

void BM_DrawTitleLine(benchmark::State& state) {
    // Loaded before the timed loop, so reading and parsing the font file stay out of the result.
    auto font = Font::load_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (!font) {
        // Without this font file the run is reported as an error, and the return keeps the empty
        // result from being dereferenced below.
        state.SkipWithError(font.error().c_str());
        return;
    }
    Image picture(95, 95, Image::rgb);
    picture.fill(0x14, 0x17, 0x1C);
    const float size = 16.15F;
    for (auto _ : state) {
        const TextLine line = layout_text(**font, size, "Volume 42");
        draw_text(picture, **font, size, "Volume 42", (95.0F - line.width) * 0.5F, 53.855F,
                  {0xF0, 0xF2, 0xF5});
        benchmark::DoNotOptimize(picture.bytes().data());
    }
}
BENCHMARK(BM_DrawTitleLine);

void BM_DrawSvgGlyph48(benchmark::State& state) {
    Image picture(95, 95, Image::rgb);
    picture.fill(0x14, 0x17, 0x1C);
    const auto* data = reinterpret_cast<const std::uint8_t*>(glyph_svg.data());
    for (auto _ : state) {
        // The SVG text is handed over afresh each round; 48 pixels from 23 and 17 end at 71 and
        // 65, inside the 95-pixel picture.
        draw_svg(picture, {data, glyph_svg.size()}, 48, 48, 23, 17);
        benchmark::DoNotOptimize(picture.bytes().data());
    }
}
BENCHMARK(BM_DrawSvgGlyph48);

void BM_ResizeLanczos3(benchmark::State& state) {
    Image picture(95, 95, Image::rgb);
    picture.fill(0x14, 0x17, 0x1C);
    for (auto _ : state) {
        // The result is created and destroyed within the round, so that cost is timed too.
        Image out = resize(picture, 72, 72, Filter::lanczos3);
        benchmark::DoNotOptimize(out.bytes().data());
    }
}
BENCHMARK(BM_ResizeLanczos3);

}  // namespace

// The background fill every key picture starts with.
void BM_FillKey95(benchmark::State& state) {
    Image picture(95, 95, Image::rgb);
    std::uint8_t shade = 0;
    for (auto _ : state) {
        // The blue value changes each round, 1 first, and wraps from 255 to 0 as an unsigned byte.
        picture.fill(0x14, 0x17, ++shade);
        benchmark::DoNotOptimize(picture.bytes().data());
    }
}
BENCHMARK(BM_FillKey95);

BENCHMARK_MAIN();
