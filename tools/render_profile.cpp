// Draws every screen key of every page of a profile file into PNG pictures, the way a deck
// of the profile's model would show them (before the deck's own turn and mirroring), so a
// person can look at them: one picture per key, "<page>-<position>.png", and one sheet per
// page, "<page>.png", with the keys in their grid.
//
// usage: corvanel-render-profile PROFILE.json OUTPUT_FOLDER [--data FOLDER] [--font FILE]
//
// Pictures named by keys and pages are taken inside the data folder (default: the folder
// of the profile file); theme packs from its "packs" folder. Without --font the desktop's
// sans-serif font is used.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_models.h"
#include "platform/base/fonts.h"
#include "platform/base/read_file.h"
#include "profiles/profile_json.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/font_cache.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"
#include "render/picture_cache.h"
#include "render/svg/svg.h"

namespace {

using namespace corvanel;

// Gives false when the picture can't be encoded, which it also prints, or when the stream reports
// an error; main then stops with status 1.
bool write_png(const std::filesystem::path& file, const render::Image& picture) {
    const auto png = render::encode_png(picture);
    if (!png) {
        fmt::print(stderr, "{}: {}\n", file.string(), png.error());
        return false;
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    return static_cast<bool>(out);
}

// A page name as part of a file name: anything but letters and digits becomes "_".
std::string file_part(std::string_view name) {
    std::string out;
    // Goes byte by byte, so a letter outside ASCII gives one "_" for each of its UTF-8 bytes:
    // "Café 1" becomes "Caf___1".
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += plain ? c : '_';
    }
    // A page without a name still needs a file name that doesn't start with the dash or the dot.
    return out.empty() ? std::string("page") : out;
}

// Returns the exit status for wrong arguments, so that main can return the call itself.
int usage() {
    std::fputs("usage: corvanel-render-profile PROFILE.json OUTPUT_FOLDER [--data FOLDER] [--font FILE]\n",
               stderr);
    return 2;
}

}  // namespace

// Everything the drawing needs is settled first, in order: arguments, profile, deck model, theme
// packs, fonts. Then each page is drawn key by key, every key picture going both to its own file
// and into the page's sheet.
int main(int argc, char** argv) {
    if (argc < 3) return usage();
    // Installed before any drawing, since keys, icons and page pictures may turn out to be SVG.
    render::install_svg_rasterizer(render::in_process_svg_rasterizer());
    const std::filesystem::path profile_file = argv[1];
    const std::filesystem::path out = argv[2];
    // Empty when the profile is named without a folder; paths built from it are then relative to
    // the current folder.
    std::filesystem::path data = profile_file.parent_path();
    std::optional<std::filesystem::path> font_file;
    // Takes the options in pairs, so `argv[i + 1]` always exists. A last flag without its value is
    // never looked at here: with four arguments counting the program, the loop doesn't run and the
    // odd remainder is caught after it.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--data") {
            data = argv[i + 1];
        } else if (flag == "--font") {
            font_file = argv[i + 1];
        } else {
            return usage();
        }
    }
    if ((argc - 3) % 2 != 0) return usage();

    // The size limit of 16 MiB keeps a wrongly named huge file from being read into memory.
    const auto text = platform::read_regular_file(profile_file, 16 * 1024 * 1024);
    if (!text) {
        fmt::print(stderr, "{}\n", text.error());
        return 1;
    }
    const auto profile = profiles::profile_from_text(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!profile) {
        fmt::print(stderr, "{}: {}\n", profile_file.string(), profile.error());
        return 1;
    }
    // Shares ownership of the definition, so it stays valid after the list it was found in is
    // gone.
    std::shared_ptr<const devices::DeviceDef> model;
    for (const auto& m : devices::builtin_device_models()) {
        if (m->id == profile->device) model = m;
    }
    if (!model) {
        fmt::print(stderr, "No built-in deck model is called {}\n", profile->device);
        return 1;
    }

    // Must run before the first key is drawn, because styles and icons are looked up by the
    // profile's pack. Problems with packs are only printed; the run goes on.
    for (const auto& problem : icons::reload_themes(data / "packs")) fmt::print(stderr, "{}\n", problem);
    std::shared_ptr<const platform::FontCatalog> catalog = platform::make_fontconfig_catalog();
    render::SharedFont default_font;
    // The catalog is asked only when no --font was given. A file that fails to load leaves the
    // default font empty, without trying another.
    if (const auto file = font_file ? font_file : catalog->system_font()) {
        if (auto loaded = render::Font::load_file(*file)) default_font = *loaded;
    }
    if (!default_font) fmt::print(stderr, "No font found; keys draw without titles\n");
    render::FontCache fonts(catalog, default_font);

    std::error_code ec;
    // An error isn't handled here: if the folder can't be used, the first write_png fails and ends
    // the run.
    std::filesystem::create_directories(out, ec);
    const std::uint64_t cols = model->layout.cols;
    const std::uint64_t rows = model->layout.rows;
    const std::uint64_t key_side = model->image.size[0];
    constexpr std::uint32_t gap = 4;
    int written = 0;
    for (const auto& page : profile->pages) {
        const std::string page_name = file_part(page.name);
        // Each cell is a key plus a gap, with one more gap to close the far edge: 5 columns of
        // 72-pixel keys give 5 * 76 + 4 = 384 pixels.
        render::Image sheet(static_cast<std::uint32_t>(cols * (key_side + gap) + gap),
                            static_cast<std::uint32_t>(rows * (key_side + gap) + gap), render::Image::rgb);
        for (std::uint64_t position = 0; position < cols * rows; ++position) {
            // A position without a screen gets no file, and its cell in the sheet stays as the
            // sheet began.
            if (!devices::screen_key_index(*model, position)) continue;
            const auto found = page.keys.find(position);
            // A position the page says nothing about is drawn as a default key, so it still gets
            // the pack's style and its part of the page picture.
            const profiles::Key own = found != page.keys.end() ? found->second : profiles::Key{};
            const render::KeyFace face;
            // The pack's style goes on first, because the icon, the font and the composing below
            // all read the styled key.
            const profiles::Key key = render::themed_style(profile->pack, own);
            const auto format = devices::key_image_format(*model, position);
            render::KeyIcon icon = render::resolve_key_icon(profile->pack, key, face);
            if (page.picture) {
                // The page picture spans the whole grid; this takes the tile that falls on this
                // position.
                icon.page_tile = render::cached_picture(data, *page.picture, cols, rows, position, key_side);
            }
            const auto font = fonts.font_by_name(key.font);
            const render::Image picture = render::compose_key_image(font.get(), data, key, format.width,
                                                                    format.height, false, face, icon);
            const auto file = out / fmt::format("{}-{}.png", page_name, position);
            if (!write_png(file, picture)) return 1;
            ++written;
            // Position 7 in 5 columns of 72-pixel keys is column 2, row 1, so its corner lies at x
            // = 4 + 2 * 76 = 156 and y = 4 + 76 = 80.
            const auto x0 = static_cast<std::uint32_t>(gap + (position % cols) * (key_side + gap));
            const auto y0 = static_cast<std::uint32_t>(gap + (position / cols) * (key_side + gap));
            // Cells are sized from the model's general image size, while a picture has the size of
            // its own position's format; the bounds keep a larger one from writing past the sheet.
            for (std::uint32_t y = 0; y < picture.height() && y0 + y < sheet.height(); ++y) {
                for (std::uint32_t x = 0; x < picture.width() && x0 + x < sheet.width(); ++x) {
                    std::copy_n(picture.pixel(x, y), 3, sheet.pixel(x0 + x, y0 + y));
                }
            }
        }
        // Written once all keys of the page are in it; a failure ends the run, leaving the files
        // already written in place.
        if (!write_png(out / fmt::format("{}.png", page_name), sheet)) return 1;
    }
    fmt::print("Drew {} keys of {} into {}\n", written, profile->name, out.string());
    return 0;
}
