// Writes the golden key pictures into the folder given as the only argument. Run it through
// make_goldens.sh, then look at every picture before committing it.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "golden_keys.h"
#include "render/codec.h"
#include "temp_dir.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: render_make_goldens OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    corvanel::testing::TempDir data;
    for (const auto& key : corvanel::render::golden::draw_golden_keys(data.path())) {
        const auto png = corvanel::render::encode_png(key.picture);
        if (!png) {
            fmt::print(stderr, "{}: {}\n", key.name, png.error());
            return 1;
        }
        std::ofstream(out / key.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        fmt::print("{}\n", (out / key.name).string());
    }
    return 0;
}
