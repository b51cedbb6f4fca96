#include "render/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "render/blend.h"
#include "render/picture_file.h"
#include "render/raster_cache.h"
#include "render/resample.h"
#include "render/text.h"

namespace corvanel::render {
namespace {

using profiles::Key;
using profiles::TitlePos;

constexpr Rgb graph_colour{0x3D, 0xD6, 0x8C};
constexpr Rgb meter_green{0x3D, 0xD6, 0x8C};
constexpr Rgb meter_amber{0xF2, 0xA3, 0x3A};
constexpr Rgb meter_red{0xF0, 0x50, 0x4A};
constexpr Rgb meter_unlit{0x28, 0x2C, 0x34};
constexpr Rgb marker_colour{0xF2, 0xA3, 0x3A};
constexpr Rgb ring_default{0xF0, 0x50, 0x4A};

constexpr float min_text_size = 9.0F;
constexpr std::size_t graph_points = 60;

// a − b, or 0 when b is larger.
constexpr std::uint32_t minus(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : 0;
}

void set_pixel(const Canvas& picture, std::uint32_t x, std::uint32_t y, Rgb colour) {
    std::uint8_t* p = picture.pixel(x, y);
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

void fill_rows(const Canvas& picture, std::uint32_t from, std::uint32_t to, Rgb colour) {
    for (std::uint32_t y = from; y < to; ++y) {
        for (std::uint32_t x = 0; x < picture.width(); ++x) set_pixel(picture, x, y, colour);
    }
}

// Runs one picture layer. A layer whose memory can't be had is left out, and the key is
// drawn without it; a picture of any size never ends the program.
template <class Draw>
bool without_failed_allocation(Draw&& draw) {
    try {
        return draw();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Draws the SVG into the box, in `colour` throughout when one is given; false when its drawing
// is unavailable now and left out.
bool draw_svg_cached(const Canvas& picture, std::string_view svg, std::uint32_t w, std::uint32_t h, std::uint32_t x,
                     std::uint32_t y, std::optional<Rgb> colour = std::nullopt) {
    if (w == 0 || h == 0) return true;
    const auto raster = svg_raster_cache().raster(svg, w, h);
    if (raster.image) {
        if (colour) {
            draw_tinted_over(picture, *raster.image, x, y, {colour->r, colour->g, colour->b});
        } else {
            draw_rgba_over(picture, *raster.image, x, y);
        }
    }
    return !raster.for_now;
}

// The key's own picture: scaled to cover the s-percent box, centred, only what lies on the
// key drawn. What shows is kept in the key picture cache until the file changes. False when
// the file gives no picture; a picture that can't be had now sets `for_now` and counts as
// drawn: its place is kept for it.
bool draw_key_picture(const Canvas& picture, const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph,
                      bool& for_now) {
    const std::uint32_t w = picture.width();
    const std::uint32_t h = picture.height();
    const CachedRaster shown = key_picture_cache().picture(file, pw, ph, w, h, [&]() -> CachedRaster {
        auto loaded = load_picture_file(file, pw, ph);
        if (!loaded.picture) return {nullptr, loaded.for_now, loaded.stamp};
        const Image covered = to_rgba(resize_to_cover(*loaded.picture, pw, ph, Filter::triangle));
        return {share(crop(covered, minus(pw, w) / 2, minus(ph, h) / 2, std::min(pw, w), std::min(ph, h))), false,
                loaded.stamp};
    });
    if (shown.for_now) {
        for_now = true;
        return true;
    }
    if (!shown.image) return false;
    draw_rgba_over(picture, *shown.image, minus(w, pw) / 2, minus(h, ph) / 2);
    return true;
}

void draw_face_picture(const Canvas& picture, const Image& art) {
    const std::uint32_t w = picture.width();
    const std::uint32_t h = picture.height();
    const std::uint64_t scaled = std::uint64_t{art.height()} * w / std::max<std::uint32_t>(art.width(), 1);
    const auto th = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, scaled));
    if (th == 0 || art.empty()) return;
    const Image fitted = resize(art, w, th, Filter::triangle);
    copy_over(picture, fitted, 0, minus(minus(h, th) / 2, h / 10));
}

void draw_graph(const Canvas& picture, std::span<const float> all, std::uint32_t bottom_reserve) {
    const std::uint32_t w = picture.width();
    const std::uint32_t h = picture.height();
    const auto points = all.size() > graph_points ? all.subspan(all.size() - graph_points) : all;
    const std::size_t n = points.size();
    const float base = static_cast<float>(minus(minus(h, bottom_reserve), 1));
    const float den = static_cast<float>(std::max<std::uint32_t>(w - 1, 1));
    const float shift = static_cast<float>(59 - (n - 1));
    const float top_limit = 0.4F * static_cast<float>(h);
    const auto base_row = static_cast<std::int64_t>(base);
    for (std::uint32_t x = 0; x < w; ++x) {
        const float t = static_cast<float>(x) / den * 59.0F - shift;
        if (t < 0.0F) continue;
        const auto i = std::min(static_cast<std::size_t>(std::floor(t)), n - 2);
        const float f = std::min(t - static_cast<float>(i), 1.0F);
        float v = points[i] + f * (points[i + 1] - points[i]);
        // A sample that isn't a number reads as 0 rather than as an undefined row.
        v = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
        const float yv = base - v * (base - top_limit);
        const auto top = static_cast<std::int64_t>(yv);
        if (top >= base_row) continue;
        for (auto y = std::max<std::int64_t>(top, 0); y < base_row; ++y) {
            const float a = static_cast<float>(y) < yv + 1.5F ? 0.9F : 0.22F;
            std::uint8_t* p = picture.pixel(x, static_cast<std::uint32_t>(y));
            p[0] = blend_channel(graph_colour.r, a, p[0]);
            p[1] = blend_channel(graph_colour.g, a, p[1]);
            p[2] = blend_channel(graph_colour.b, a, p[2]);
        }
    }
}

void draw_value(const Canvas& picture, const Font& font, std::string_view value, Rgb colour) {
    const auto w = static_cast<float>(picture.width());
    const auto h = static_cast<float>(picture.height());
    const float limit = static_cast<float>(minus(picture.width(), 8));
    float z = 0.36F * h;
    TextLine line = layout_text(font, z, value);
    if (line.width > limit) {
        z = std::max(min_text_size, limit * z / line.width);
        line = layout_text(font, z, value);
    }
    draw_text_line(picture, font, z, line, (w - line.width) * 0.5F, 0.5F * h - 0.6F * z, colour);
}

// The title's lines: split at line feeds, a carriage return before a line feed dropped,
// no empty last line after a final line feed.
std::vector<std::string_view> title_lines(std::string_view title) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < title.size()) {
        const auto end = title.find('\n', from);
        std::string_view line = title.substr(from, end == std::string_view::npos ? end : end - from);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return lines;
}

void draw_title(const Canvas& picture, const Font& font, std::string_view title, const Key& key, TitlePos pos,
                std::uint32_t bottom_reserve, Rgb colour) {
    const auto w = static_cast<float>(picture.width());
    const auto h = static_cast<float>(picture.height());
    const auto lines = title_lines(title);
    const float z0 = key.title_size ? static_cast<float>(*key.title_size) * h / 95.0F : 0.17F * h;
    const float limit = static_cast<float>(minus(picture.width(), 6));
    // The smallest of the lines' sizes: a line too wide at a size below the smallest one
    // takes the smallest size, so z can end above z0.
    float z = lines.empty() ? z0 : std::numeric_limits<float>::infinity();
    std::vector<TextLine> laid;
    laid.reserve(lines.size());
    for (const auto line : lines) {
        laid.push_back(layout_text(font, z0, line));
        const float width = laid.back().width;
        const float candidate = width > limit ? std::max(min_text_size, limit * z0 / width) : z0;
        z = std::min(z, candidate);
    }
    const float lh = 1.15F * z;
    const float margin = static_cast<float>(key.title_margin.value_or(4)) * h / 95.0F;
    const float block = static_cast<float>(lines.size()) * lh;
    float y0 = margin;
    if (pos == TitlePos::Middle) y0 = (h - block) * 0.5F;
    if (pos == TitlePos::Bottom) y0 = h - block - margin - static_cast<float>(bottom_reserve);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        // Laid out at z0 already; a line at another size is laid out again.
        if (z != z0) laid[i] = layout_text(font, z, lines[i]);
        draw_text_line(picture, font, z, laid[i], (w - laid[i].width) * 0.5F, y0 + static_cast<float>(i) * lh,
                       colour);
    }
}

void draw_meter(const Canvas& picture, std::uint8_t level) {
    const std::uint32_t w = picture.width();
    const std::uint32_t h = picture.height();
    for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint64_t q = std::uint64_t{10} * x / w;
        const std::uint64_t r = std::uint64_t{10} * x % w;
        if (r < 10) continue;
        Rgb colour = meter_unlit;
        if (q < level) colour = q <= 6 ? meter_green : (q <= 8 ? meter_amber : meter_red);
        for (std::uint32_t y = minus(h, 5); y < h; ++y) set_pixel(picture, x, y, colour);
    }
}

void draw_marker(const Canvas& picture) {
    const auto w = static_cast<std::int64_t>(picture.width());
    const auto h = static_cast<std::int64_t>(picture.height());
    for (std::int64_t y = 4; y <= 14 && y < h; ++y) {
        for (std::int64_t x = std::max<std::int64_t>(w - 14, 0); x <= w - 4; ++x) {
            const std::int64_t dx = x - (w - 9);
            const std::int64_t dy = y - 9;
            if (dx * dx + dy * dy < 26) {
                set_pixel(picture, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                          marker_colour);
            }
        }
    }
}

void draw_edge_band(const Canvas& picture, std::optional<float> progress, Rgb ring, std::optional<Rgb> border) {
    const std::uint32_t w = picture.width();
    const std::uint32_t h = picture.height();
    const auto band = static_cast<std::uint32_t>(std::max(2.0F, 4.0F * static_cast<float>(h) / 95.0F));
    const float cx = static_cast<float>(w) * 0.5F;
    const float cy = static_cast<float>(h) * 0.5F;
    constexpr float turn = 2.0F * std::numbers::pi_v<float>;
    for (std::uint32_t y = 0; y < h; ++y) {
        const bool band_row = y < band || h - 1 - y < band;
        for (std::uint32_t x = 0; x < w; ++x) {
            if (!band_row && x >= band && w - 1 - x >= band) {
                x = minus(w, band + 1);  // on to the right edge's band
                continue;
            }
            float f =
                std::fmod(std::atan2(static_cast<float>(x) - cx, cy - static_cast<float>(y)) / turn, 1.0F);
            if (f < 0.0F) f += 1.0F;
            if (progress && f <= *progress) {
                set_pixel(picture, x, y, ring);
            } else if (border) {
                set_pixel(picture, x, y, *border);
            }
        }
    }
}

}  // namespace

Image compose_key_image(const Font* font, const std::filesystem::path& data_folder, const Key& key,
                        std::uint32_t w, std::uint32_t h, bool pressed, const KeyFace& face,
                        const KeyIcon& icon, Orientation orientation, bool* for_now) {
    // Whether a layer was left out because its drawing is unavailable now.
    bool left_out = icon.for_now;
    const auto report = [&](Image picture) {
        if (for_now != nullptr) *for_now = left_out;
        return picture;
    };
    // 1. Background.
    const auto key_colour = parse_key_colour(key.color);
    const Rgb background = face.face_background.value_or(
        key_colour.value_or(icon.theme_background.value_or(fallback_background)));
    if (w == 0 || h == 0 || w > max_key_picture_side || h > max_key_picture_side)
        return report(Image(0, 0, Image::rgb));
    Image stored = oriented_image(w, h, Image::rgb, orientation);
    stored.fill(background.r, background.g, background.b);
    const Canvas picture(stored, orientation);

    // 2. Page picture tile, unless the face or the key names a background. A tile without
    // pixels (a key outside the picture) leaves the background.
    if (icon.page_tile && !icon.page_tile->empty() && !face.face_background && !key.color) {
        without_failed_allocation([&] {
            copy_over(picture, resize(*icon.page_tile, w, h, Filter::triangle), 0, 0);
            return true;
        });
    }

    // 3. What the later layers share.
    std::optional<std::string_view> title;
    if (!key.title.empty()) {
        title = key.title;
    } else if (face.face_title) {
        title = *face.face_title;
    }
    const Rgb text_colour =
        parse_key_colour(key.text_color).value_or(icon.theme_text.value_or(fallback_text));
    const bool has_stripe_or_meter = face.stripe.has_value() || face.meter.has_value();
    const std::uint32_t bottom_reserve = has_stripe_or_meter ? 6 : 0;
    const bool nothing_else = !face.value && !face.face_svg && !key.icon && !face.face_picture;
    const bool lone_svg = icon.svg && nothing_else && !icon.program_icon;
    TitlePos title_pos = TitlePos::Bottom;
    if (key.title_pos) {
        title_pos = *key.title_pos;
        if (title_pos == TitlePos::Middle && face.value) title_pos = TitlePos::Bottom;
    } else if (nothing_else && !icon.program_icon && !icon.svg) {
        title_pos = TitlePos::Middle;
    }
    const std::uint32_t scale = std::clamp<std::uint32_t>(key.picture_scale.value_or(100), 10, 200);
    const std::uint32_t pw = std::max<std::uint32_t>(scale * w / 100, 1);
    const std::uint32_t ph = std::max<std::uint32_t>(scale * h / 100, 1);

    // A box of height k sits in the middle, moved away from the title.
    const auto box_y = [&](std::uint32_t k) {
        const std::uint32_t t = title ? h / 10 : 0;
        const std::uint32_t y0 = minus(h, k) / 2;
        if (title_pos == TitlePos::Top) return y0 + t;
        if (title_pos == TitlePos::Bottom) return minus(y0, t);
        return y0;
    };

    // 4. The main visual: the first that applies.
    // A picture file whose load didn't answer keeps its place, drawn later.
    bool drawn = key.icon && (icon.picture_for_now ? (left_out = true) : without_failed_allocation([&] {
                     return draw_key_picture(picture, data_folder / *key.icon, pw, ph, left_out);
                 }));
    if (!drawn && face.face_picture) {
        without_failed_allocation([&] {
            draw_face_picture(picture, *face.face_picture);
            return true;
        });
        drawn = true;
    }
    if (!drawn && face.face_svg) {
        const std::uint32_t m = std::min(h / 2, 3 * w / 8);
        without_failed_allocation([&] {
            if (!draw_svg_cached(picture, *face.face_svg, 2 * m, m, minus(w, 2 * m) / 2, box_y(m))) left_out = true;
            return true;
        });
        drawn = true;
    }
    if (!drawn && (lone_svg || (nothing_else && icon.program_icon))) {
        const bool program = !lone_svg;
        const std::uint64_t percent = std::uint64_t{icon.icon_size.value_or(46)} + (program ? 10 : 0);
        const auto b = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::min(w, h), percent * h / 100));
        const std::uint32_t x = minus(w, b) / 2;
        without_failed_allocation([&] {
            if (program) {
                if (!icon.program_icon->empty() && b > 0) {
                    draw_rgba_over(picture, *scaled_icon_cache().scaled(icon.program_icon, b), x, box_y(b));
                }
            } else {
                if (!draw_svg_cached(picture, *icon.svg, b, b, x, box_y(b), icon.svg_colour)) left_out = true;
            }
            return true;
        });
    }

    // 5. Graph.
    if (face.graph.size() >= 2) draw_graph(picture, face.graph, bottom_reserve);

    // 6 and 7. Value and title text.
    if (font != nullptr && face.value) draw_value(picture, *font, *face.value, text_colour);
    if (font != nullptr && title)
        draw_title(picture, *font, *title, key, title_pos, bottom_reserve, text_colour);

    // 8 and 9. Stripe, then the meter over the same rows.
    if (face.stripe) fill_rows(picture, minus(h, 5), h, *face.stripe);
    if (face.meter) draw_meter(picture, *face.meter);

    // 10. Marker of a key whose action an import couldn't bring across.
    if (key.action && std::holds_alternative<profiles::Action::Unsupported>(key.action->as_variant())) {
        draw_marker(picture);
    }

    // 11. Edge band.
    if (face.ring_progress || face.border) {
        draw_edge_band(picture, face.ring_progress, face.ring_colour.value_or(ring_default), face.border);
    }

    // 12. Darkening.
    const unsigned percent = pressed ? 55 : (face.dimmed ? 45 : 100);
    if (percent != 100) {
        for (auto& byte : stored.bytes()) byte = static_cast<std::uint8_t>(unsigned{byte} * percent / 100);
    }
    return report(std::move(stored));
}

}  // namespace corvanel::render
