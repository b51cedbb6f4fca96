#pragma once

// Blending onto the key picture. Every blend takes each of red, green and blue to
// colour × α + old × (1 − α) in 32-bit floating point, clamped to 0..255 and cut to a whole
// number towards zero (never rounded), so that the same inputs give the same bytes on
// every machine.

#include <algorithm>
#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/canvas.h"
#include "render/image.h"

namespace corvanel::render {

inline std::uint8_t blend_channel(float colour, float alpha, std::uint8_t old) {
    const float v = colour * alpha + static_cast<float>(old) * (1.0F - alpha);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
}

// α and 1 − α for every 8-bit coverage or alpha value c, at an opacity: α = opacity × (c / 255),
// worked out once, the same floats the blend would work out for each pixel.
struct AlphaSteps {
    std::array<float, 256> alpha;
    std::array<float, 256> rest;  // 1 − α

    explicit AlphaSteps(float opacity);
};
// The steps of opacity 1: α = c / 255.
const AlphaSteps& full_alpha_steps();

// A colour ready for blend_pixel.
struct BlendColour {
    float channels[3];
#if defined(__SSE2__)
    __m128 lanes;  // red, green, blue, 0
#endif
    BlendColour(float r, float g, float b)
        : channels{r, g, b}
#if defined(__SSE2__)
          , lanes(_mm_setr_ps(r, g, b, 0.0F))
#endif
    {
    }
};

// blend_channel on each colour channel of the pixel at `dst` with this α and 1 − α: the same
// float operations lane by lane (products, their sum, clamping, truncation), so the bytes are
// the same as channel by channel.
inline void blend_pixel(std::uint8_t* dst, const BlendColour& colour, float alpha, float rest) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto old_bytes = static_cast<int>(std::uint32_t{dst[0]} | (std::uint32_t{dst[1]} << 8) |
                                            (std::uint32_t{dst[2]} << 16));
    const __m128i old_words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(old_bytes), zero);
    const __m128 old = _mm_cvtepi32_ps(_mm_unpacklo_epi16(old_words, zero));
    __m128 v = _mm_add_ps(_mm_mul_ps(colour.lanes, _mm_set1_ps(alpha)), _mm_mul_ps(old, _mm_set1_ps(rest)));
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0F));
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(whole, whole), zero);
    const auto out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    dst[0] = static_cast<std::uint8_t>(out);
    dst[1] = static_cast<std::uint8_t>(out >> 8);
    dst[2] = static_cast<std::uint8_t>(out >> 16);
#else
    for (int k = 0; k < 3; ++k) {
        const float v = colour.channels[k] * alpha + static_cast<float>(dst[k]) * rest;
        dst[k] = static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
    }
#endif
}

// blend_channel with α and 1 − α looked up.
inline std::uint8_t blend_step(float colour, const AlphaSteps& steps, std::uint8_t c, std::uint8_t old) {
    const float v = colour * steps.alpha[c] + static_cast<float>(old) * steps.rest[c];
    return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
}

// Blends `image` (RGBA with straight alpha, or RGB taken as opaque) onto `picture` with its
// top-left corner at (x, y). Pixels of alpha 0 and pixels beyond the picture's right or
// bottom edge are skipped. Only the colour channels of `picture` change.
void draw_rgba_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y);

// As `draw_rgba_over`, every pixel of `image` taken in `colour` with its own alpha (an RGB
// image as opaque throughout): a drawing made in one colour shown in another.
void draw_tinted_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y,
                      std::array<std::uint8_t, 3> colour);

// Copies `image` over `picture` with its top-left corner at (x, y), replacing pixels, cut at
// the right and bottom edges: the colour channels, and alpha too when both have it.
void copy_over(Canvas picture, const Image& image, std::uint32_t x, std::uint32_t y);

}  // namespace corvanel::render
