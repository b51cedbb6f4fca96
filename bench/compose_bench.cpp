// A key picture from look to deck bytes: compose + JPEG of one 95 × 95 key with a title and
// a glyph (beside the encoder alone on the same pixels), and of a whole 18-key page of the
// AKP153-type deck (its turn, mirroring and smaller right-hand keys included), each drawn in
// the panel's own turn and mirroring as the deck task draws it; and pages of 15 photo keys, cold and warm. The glyph raster and the fonts are cached, as in the
// deck task; every iteration composes and encodes afresh.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "devices/device_models.h"
#include "devices/quorbeck/images.h"
#include "platform/desktop/color_scheme.h"
#include "render/compose.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"
#include "render/raster_cache.h"
#include "render/svg/svg.h"

namespace {

using namespace corvanel;
using namespace corvanel::render;
using profiles::Action;
using profiles::Key;

constexpr const char* dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Drawn {
    Key key;
    KeyFace face;
    KeyIcon icon;
};

Drawn resolved(const icons::ThemeList& themes, AppIconCache& program_icons, Key key, KeyFace face = {}) {
    key = themed_style(themes, std::nullopt, key);
    KeyIcon icon = resolve_key_icon(themes, program_icons, std::nullopt, key, face);
    return {std::move(key), std::move(face), std::move(icon)};
}

struct Setup {
    icons::ThemeList themes{std::make_shared<platform::SettableColorScheme>()};
    AppIconCache program_icons{[](std::string_view) { return std::optional<Image>(); }};
    SharedFont font;

    Setup() {
        install_svg_rasterizer(in_process_svg_rasterizer());
        auto loaded = Font::load_file(dejavu_sans);
        if (loaded) font = *loaded;
    }
};

// A title and the action's glyph under the Dark theme.
Drawn volume_key(Setup& setup) {
    Key key;
    key.title = "Volume";
    key.action = Action(Action::Media{profiles::MediaKey::VolumeUp});
    return resolved(setup.themes, setup.program_icons, key);
}

// What a deck task does for one key: compose in the panel's turn and mirroring, then convert.
tl::expected<std::vector<std::uint8_t>, std::string> deck_key(const Font* font, const Drawn& d,
                                                              const devices::quorbeck::KeyPictureFormat& format) {
    Image picture = compose_key_image(font, "/", d.key, format.width, format.height, false, d.face, d.icon,
                                      devices::quorbeck::picture_orientation(format));
    return devices::quorbeck::convert_key_image(devices::quorbeck::drawn_oriented(format), std::move(picture));
}

const devices::quorbeck::KeyPictureFormat turned_key{95, 95, 1, devices::quorbeck::Mirroring::Both};

void BM_ComposeAndEncodeKey(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    const Drawn drawn = volume_key(setup);
    for (auto _ : state) {
        auto jpeg = deck_key(setup.font.get(), drawn, turned_key);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_ComposeAndEncodeKey)->Unit(benchmark::kMicrosecond);

// The pixels of the key above as they leave the composition.
Image composed_volume_key(const Setup& setup, const Drawn& drawn) {
    return compose_key_image(setup.font.get(), "/", drawn.key, 95, 95, false, drawn.face, drawn.icon,
                             devices::quorbeck::picture_orientation(turned_key));
}

// The JPEG encoder alone on the same pixels.
void BM_EncodeKeyAlone(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    const Drawn drawn = volume_key(setup);
    const Image picture = composed_volume_key(setup, drawn);
    for (auto _ : state) {
        auto jpeg = devices::quorbeck::encode_key_jpeg(picture);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_EncodeKeyAlone)->Unit(benchmark::kMicrosecond);

// The two above taken in turns within one loop, so that a loaded machine slows both alike:
// key_over_encoder is the whole key's processor time over the encoder's.
void BM_KeyOverEncoder(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    const Drawn drawn = volume_key(setup);
    const Image picture = composed_volume_key(setup, drawn);
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    double key = 0, encoder = 0;
    for (auto _ : state) {
        const double t0 = cpu_now();
        auto whole = deck_key(setup.font.get(), drawn, turned_key);
        const double t1 = cpu_now();
        auto alone = devices::quorbeck::encode_key_jpeg(picture);
        const double t2 = cpu_now();
        benchmark::DoNotOptimize(whole);
        benchmark::DoNotOptimize(alone);
        key += t1 - t0;
        encoder += t2 - t1;
    }
    state.counters["key_over_encoder"] = encoder > 0 ? key / encoder : 0;
}
BENCHMARK(BM_KeyOverEncoder)->Unit(benchmark::kMicrosecond);

// The same key without the encoding, to see the two shares.
void BM_ComposeKey(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    const Drawn drawn = volume_key(setup);
    for (auto _ : state) {
        Image picture =
            compose_key_image(setup.font.get(), "/", drawn.key, 95, 95, false, drawn.face, drawn.icon);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ComposeKey)->Unit(benchmark::kMicrosecond);

// A key showing the icon of the program it starts (a 256 × 256 icon scaled to the key).
void BM_ComposeProgramIconKey(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    Key key;
    key.title = "Editor";
    KeyIcon icon;
    Image program(256, 256, Image::rgba);
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) {
            std::uint8_t* p = program.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 0x80;
            p[3] = (x - 128) * (x - 128) + (y - 128) * (y - 128) < 110 * 110 ? 255 : 0;
        }
    icon.program_icon = share(std::move(program));
    for (auto _ : state) {
        Image picture = compose_key_image(setup.font.get(), "/", key, 95, 95, false, {}, icon);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ComposeProgramIconKey)->Unit(benchmark::kMicrosecond);

// Eighteen different keys: glyphs with titles, title-only keys, live values with a graph
// and meter, the way a busy page looks.
void BM_ComposeAndEncodePage(benchmark::State& state) {
    Setup setup;
    if (!setup.font) return state.SkipWithError("DejaVu Sans is missing");
    const auto models = devices::builtin_device_models();
    const auto& model = *models.front();
    const Action actions[] = {Action(Action::Media{profiles::MediaKey::PlayPause}),
                              Action(Action::Media{profiles::MediaKey::Next}),
                              Action(Action::Website{"https://example.org"}),
                              Action(Action::Hotkey{}),
                              Action(Action::Page{"next"}),
                              Action(Action::Text{"hello"})};
    std::vector<Drawn> page;
    for (std::uint64_t position = 0; position < 18; ++position) {
        Key key;
        KeyFace face;
        if (position % 3 == 2) {
            key.title = fmt::format("Note {}", position);
            key.glyph = "";
        } else if (position % 5 == 4) {
            face.value = fmt::format("{}%", 10 + position * 4);
            face.face_title = "CPU";
            for (int i = 0; i < 60; ++i)
                face.graph.push_back(static_cast<float>((i * 7 + position) % 10) / 10.0F);
            face.meter = 6;
        } else {
            key.title = fmt::format("Key {}", position);
            key.action = actions[position % 6];
        }
        page.push_back(resolved(setup.themes, setup.program_icons, key, face));
    }
    for (auto _ : state) {
        for (std::uint64_t position = 0; position < 18; ++position) {
            auto jpeg = deck_key(setup.font.get(), page[position], devices::key_image_format(model, position));
            benchmark::DoNotOptimize(jpeg);
        }
    }
}
BENCHMARK(BM_ComposeAndEncodePage)->Unit(benchmark::kMillisecond);

// A page of 15 photo keys: each key shows its own 640 × 480 JPEG. Cold: every picture is
// read, decoded and scaled afresh (as before the key-picture cache, or after its files
// changed); warm: the pictures come from the cache, as on every redraw of an unchanged page.
// The glyph page beside them is the same 15 keys with a title and a glyph instead.
struct PhotoPage {
    Setup setup;
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "corvanel-bench-photos";
    std::vector<Drawn> photos;
    std::vector<Drawn> glyphs;

    PhotoPage() {
        std::filesystem::create_directories(folder);
        for (std::uint32_t i = 0; i < 15; ++i) {
            Image photo(640, 480, Image::rgb);
            for (std::uint32_t y = 0; y < 480; ++y)
                for (std::uint32_t x = 0; x < 640; ++x) {
                    std::uint8_t* p = photo.pixel(x, y);
                    p[0] = static_cast<std::uint8_t>(x / 3 + i * 10);
                    p[1] = static_cast<std::uint8_t>(y / 2);
                    p[2] = static_cast<std::uint8_t>((x * y / 97 + i) % 256);
                }
            const auto jpeg = devices::quorbeck::encode_key_jpeg(photo);
            std::ofstream(folder / fmt::format("photo{}.jpg", i), std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
            Key key;
            key.title = fmt::format("Photo {}", i);
            key.icon = fmt::format("photo{}.jpg", i);
            photos.push_back(resolved(setup.themes, setup.program_icons, key));
            Key glyph;
            glyph.title = fmt::format("Key {}", i);
            glyph.action = Action(Action::Media{profiles::MediaKey::PlayPause});
            glyphs.push_back(resolved(setup.themes, setup.program_icons, glyph));
        }
    }

    void draw(const std::vector<Drawn>& page) {
        for (std::uint64_t position = 0; position < page.size(); ++position) {
            const Drawn& d = page[position];
            Image picture = compose_key_image(setup.font.get(), folder, d.key, 95, 95, false, d.face, d.icon);
            benchmark::DoNotOptimize(picture);
        }
    }
};

void BM_PhotoPageCold(benchmark::State& state) {
    PhotoPage page;
    for (auto _ : state) {
        key_picture_cache().clear();
        page.draw(page.photos);
    }
}
BENCHMARK(BM_PhotoPageCold)->Unit(benchmark::kMillisecond);

void BM_PhotoPageWarm(benchmark::State& state) {
    PhotoPage page;
    page.draw(page.photos);
    for (auto _ : state) page.draw(page.photos);
}
BENCHMARK(BM_PhotoPageWarm)->Unit(benchmark::kMillisecond);

void BM_GlyphPage15(benchmark::State& state) {
    PhotoPage page;
    for (auto _ : state) page.draw(page.glyphs);
}
BENCHMARK(BM_GlyphPage15)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
