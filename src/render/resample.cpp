#include "render/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace corvanel::render {
namespace {

float sinc(float x) {
    if (x == 0.0F) return 1.0F;
    const float a = x * std::numbers::pi_v<float>;
    return std::sin(a) / a;
}

float kernel(Filter filter, float x) {
    switch (filter) {
        case Filter::triangle: {
            const float ax = std::fabs(x);
            return ax < 1.0F ? 1.0F - ax : 0.0F;
        }
        case Filter::lanczos3:
            return std::fabs(x) < 3.0F ? sinc(x) * sinc(x / 3.0F) : 0.0F;
    }
    return 0.0F;
}

float support(Filter filter) {
    return filter == Filter::triangle ? 1.0F : 3.0F;
}

// The input samples and their normalised weights for every output sample of one axis.
struct Taps {
    std::vector<std::uint32_t> first;   // first input index of output i
    std::vector<std::uint32_t> count;   // number of inputs of output i
    std::vector<std::uint32_t> offset;  // start of output i's weights in `weights`
    std::vector<float> weights;
};

// Taps for the outputs from, from + 1, ..., from + n − 1 of an axis scaled from `in` to `out`
// samples. Each output's taps depend on its own index alone, so a window of the outputs
// gets exactly the taps the whole axis would give it.
Taps make_taps(std::uint32_t in, std::uint32_t out, std::uint32_t from, std::uint32_t n, Filter filter) {
    Taps taps;
    taps.first.reserve(n);
    taps.count.reserve(n);
    taps.offset.reserve(n);
    const float ratio = static_cast<float>(in) / static_cast<float>(out);
    const float sratio = ratio < 1.0F ? 1.0F : ratio;
    const float src_support = support(filter) * sratio;
    for (std::uint32_t i = from; i < from + n; ++i) {
        float centre = (static_cast<float>(i) + 0.5F) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - src_support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + src_support));
        const std::int64_t left = std::clamp<std::int64_t>(lo, 0, std::int64_t{in} - 1);
        const std::int64_t right = std::clamp<std::int64_t>(hi, left + 1, std::int64_t{in});
        centre -= 0.5F;
        const auto start = static_cast<std::uint32_t>(taps.weights.size());
        float sum = 0.0F;
        for (std::int64_t k = left; k < right; ++k) {
            const float w = kernel(filter, (static_cast<float>(k) - centre) / sratio);
            taps.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0F) {
            for (auto k = start; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
        }
        taps.first.push_back(static_cast<std::uint32_t>(left));
        taps.count.push_back(static_cast<std::uint32_t>(right - left));
        taps.offset.push_back(start);
    }
    return taps;
}

// Rounds half away from zero, like roundf, for the clamped (non-negative) value.
std::uint8_t to_byte(float v) {
    const float c = std::clamp(v, 0.0F, 255.0F);
    const auto whole = static_cast<std::uint32_t>(c);
    return static_cast<std::uint8_t>(whole + (c - static_cast<float>(whole) >= 0.5F ? 1U : 0U));
}

// `mid` holds the input columns from `column0` on, `columns` of them per row.
template <int Ch>
void horizontal_pass(const std::vector<float>& mid, std::uint32_t column0, std::uint32_t columns,
                     const Taps& taps, Image& out) {
    const std::size_t row_len = std::size_t{columns} * Ch;
    for (std::uint32_t y = 0; y < out.height(); ++y) {
        const float* src = mid.data() + y * row_len;
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t x = 0; x < out.width(); ++x, dst += Ch) {
            float acc[Ch] = {};
            const float* wt = taps.weights.data() + taps.offset[x];
            const float* px = src + std::size_t{taps.first[x] - column0} * Ch;
            for (std::uint32_t k = 0; k < taps.count[x]; ++k, px += Ch) {
                for (int c = 0; c < Ch; ++c) acc[c] += wt[k] * px[c];
            }
            for (int c = 0; c < Ch; ++c) dst[c] = to_byte(acc[c]);
        }
    }
}

}  // namespace

Image resize_window(const Image& image, std::uint32_t full_w, std::uint32_t full_h, std::uint32_t x,
                    std::uint32_t y, std::uint32_t w, std::uint32_t h, Filter filter) {
    const std::uint8_t ch = image.channels();
    if (image.empty() || w == 0 || h == 0) return Image(w, h, ch);
    if (image.width() == full_w && image.height() == full_h) return crop(image, x, y, w, h);

    // Only the outputs of the window are worked out, and the vertical pass only for the
    // input columns that the window's horizontal taps reach.
    const Taps ht = make_taps(image.width(), full_w, x, w, filter);
    const Taps vt = make_taps(image.height(), full_h, y, h, filter);
    std::uint32_t column0 = image.width();
    std::uint32_t column1 = 0;
    for (std::uint32_t i = 0; i < w; ++i) {
        column0 = std::min(column0, ht.first[i]);
        column1 = std::max(column1, ht.first[i] + ht.count[i]);
    }
    const std::uint32_t columns = column1 - column0;
    const std::size_t row_len = std::size_t{columns} * ch;

    // Vertical pass: the needed columns of h rows, kept in floating point.
    std::vector<float> mid(row_len * h, 0.0F);
    for (std::uint32_t row = 0; row < h; ++row) {
        float* dst = mid.data() + row * row_len;
        const float* wt = vt.weights.data() + vt.offset[row];
        for (std::uint32_t k = 0; k < vt.count[row]; ++k) {
            const std::uint8_t* src = image.pixel(column0, vt.first[row] + k);
            const float weight = wt[k];
            for (std::size_t i = 0; i < row_len; ++i) dst[i] += weight * static_cast<float>(src[i]);
        }
    }

    // Horizontal pass into bytes.
    Image out(w, h, ch);
    if (ch == Image::rgba) {
        horizontal_pass<4>(mid, column0, columns, ht, out);
    } else {
        horizontal_pass<3>(mid, column0, columns, ht, out);
    }
    return out;
}

Image resize(const Image& image, std::uint32_t w, std::uint32_t h, Filter filter) {
    if (image.width() == w && image.height() == h) return image.clone();
    return resize_window(image, w, h, 0, 0, w, h, filter);
}

Image resize_to_cover(const Image& image, std::uint32_t w, std::uint32_t h, Filter filter) {
    if (image.empty() || w == 0 || h == 0) return Image(w, h, image.channels());
    const double scale =
        std::max(static_cast<double>(w) / image.width(), static_cast<double>(h) / image.height());
    auto side = [scale](std::uint32_t v) {
        const double scaled = std::round(static_cast<double>(v) * scale);
        return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
    };
    // The visible centre is worked out first and only it is scaled, so that a picture of any
    // proportions costs what the box costs.
    const std::uint32_t full_w = side(image.width());
    const std::uint32_t full_h = side(image.height());
    const std::uint32_t x = full_w > w ? (full_w - w) / 2 : 0;
    const std::uint32_t y = full_h > h ? (full_h - h) / 2 : 0;
    return resize_window(image, full_w, full_h, x, y, std::min(w, full_w - x), std::min(h, full_h - y), filter);
}

}  // namespace corvanel::render
