/*
 * Builds a fixed set of keys and draws each one at two sizes. cases() supplies the key settings
 * and live values, landscape() the one picture they use. draw_golden_keys() writes that picture to
 * disk first, because composing the picture key reads it back by name from the same folder, then
 * takes each key through the theme, icon and compose steps in that order. A font or encoding error
 * is thrown.
 */
#include "golden_keys.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/desktop/color_scheme.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"

namespace corvanel::render::golden {
namespace {

using profiles::Action;
using profiles::Key;

constexpr const char* dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A 120 × 80 picture: a sky gradient over a dark hill, with a sun.
Image landscape() {
    Image image(120, 80, Image::rgb);
    for (std::uint32_t y = 0; y < 80; ++y) {
        for (std::uint32_t x = 0; x < 120; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            // Signed offsets from the sun's centre at (84, 24); unsigned subtraction would wrap
            // for pixels left of or above it.
            const int dx = static_cast<int>(x) - 84;
            const int dy = static_cast<int>(y) - 24;
            // The hilltop is a parabola: at x = 60 the hill starts at y = 56, at x = 0 (3600 / 300
            // = 12) at y = 68.
            const bool hill =
                static_cast<int>(y) > 55 + (static_cast<int>(x) - 60) * (static_cast<int>(x) - 60) / 300;
            if (hill) {
                p[0] = 0x2E, p[1] = static_cast<std::uint8_t>(0x6B + y / 4), p[2] = 0x3A;
            } else if (dx * dx + dy * dy < 100) {
                p[0] = 0xFF, p[1] = 0xD2, p[2] = 0x4A;
            } else {
                p[0] = static_cast<std::uint8_t>(0x40 + y), p[1] = static_cast<std::uint8_t>(0x90 + y / 2),
                p[2] = 0xE8;
            }
        }
    }
    return image;
}

struct Case {
    const char* name;
    Key key;
    KeyFace face;
};

std::vector<Case> cases() {
    std::vector<Case> out;

    Key title;
    title.title = "Mute\nMic";
    title.glyph = "";
    out.push_back({"title", title, {}});

    Key glyph;
    glyph.title = "Volume";
    glyph.action = Action(Action::Media{profiles::MediaKey::VolumeUp});
    out.push_back({"glyph", glyph, {}});

    Key picture;
    picture.title = "Photos";
    // Must match the file name draw_golden_keys() writes.
    picture.icon = "landscape.png";
    picture.picture_scale = 90;
    out.push_back({"picture", picture, {}});

    Key live;
    live.action = Action(Action::Stat{"", profiles::StatMetric::Cpu, true});
    KeyFace face;
    face.value = "42%";
    face.face_title = "CPU";
    // A repeatable zigzag between 0.35 and 0.60 that recurs every 11 samples; i = 1 gives 7, so
    // 0.525.
    for (int i = 0; i < 40; ++i)
        face.graph.push_back(0.35F + 0.25F * static_cast<float>((i * 7) % 11) / 10.0F);
    face.meter = 4;
    out.push_back({"live", live, face});
    return out;
}

}  // namespace

std::vector<GoldenKey> draw_golden_keys(const std::filesystem::path& data_folder) {
    auto font = Font::load_file(dejavu_sans);
    if (!font) throw std::runtime_error(font.error());
    const auto png = encode_png(landscape());
    if (!png) throw std::runtime_error(png.error());
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // key is composed.
    std::ofstream(data_folder / "landscape.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

    const icons::ThemeList themes(std::make_shared<platform::SettableColorScheme>());
    // The lookup finds nothing, so programs installed on the machine can't change the pictures.
    AppIconCache no_program_icons([](std::string_view) { return std::optional<Image>(); });
    std::vector<GoldenKey> keys;
    for (const auto& c : cases()) {
        const Key key = themed_style(themes, std::nullopt, c.key);
        const KeyIcon icon = resolve_key_icon(themes, no_program_icons, std::nullopt, key, c.face);
        for (const std::uint32_t side : {95U, 64U}) {
            keys.push_back(
                {fmt::format("{}-{}.png", c.name, side),
                 compose_key_image(font->get(), data_folder, key, side, side, false, c.face, icon)});
        }
    }
    return keys;
}

}  // namespace corvanel::render::golden
