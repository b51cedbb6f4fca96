// Draws the program's icon at the sizes notification-area hosts take pixmaps in and writes
// them as a C++ source, so that the resident program has its tray pictures without drawing
// SVG at start-up. Run by the build: corvanel-draw-tray-icon OUTPUT.cpp
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "platform/tray/tray.h"
#include "platform/window/window_icon.h"
#include "render/svg/svg.h"

int main(int argc, char** argv) {
    using namespace corvanel;
    if (argc != 2) {
        std::fputs("usage: corvanel-draw-tray-icon OUTPUT.cpp\n", stderr);
        return 2;
    }
    const auto svg = platform::kProgramIconSvg;
    const std::span<const std::uint8_t> document(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    std::string out =
        "// Written by corvanel-draw-tray-icon from platform/window/window_icon.h; do not edit.\n"
        "#include \"tray_pictures.h\"\n\n"
        "namespace corvanel {\n\n"
        "std::vector<platform::TrayPicture> program_icon_tray_pictures() {\n"
        "    std::vector<platform::TrayPicture> pictures;\n";
    for (const int size : platform::kTrayPictureSizes) {
        const auto side = static_cast<std::uint32_t>(size);
        const auto picture = render::render_svg(document, side, side, render::SvgPlacement::fit);
        if (!picture) {
            std::fprintf(stderr, "corvanel-draw-tray-icon: the icon can't be drawn at %d\n", size);
            return 1;
        }
        out += fmt::format("    pictures.push_back({{{}, {{", size);
        std::size_t n = 0;
        for (const std::uint8_t byte : picture->bytes()) {
            out += fmt::format("{}{}", n % 24 == 0 ? "\n        " : "", byte);
            out += ',';
            ++n;
        }
        out += "\n    }});\n";
    }
    out += "    return pictures;\n}\n\n}  // namespace corvanel\n";
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "corvanel-draw-tray-icon: can't write %s\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}
