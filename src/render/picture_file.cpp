#include "render/picture_file.h"

#include "platform/base/read_file.h"
#include "render/codec.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

namespace {
bool is_svg_extension(const std::string& ext) {
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 's' && lower(ext[1]) == 'v' && lower(ext[2]) == 'g';
}
}  // namespace

std::optional<Image> load_icon_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    return load_picture_file(path, w, h).picture;
}

LoadedPicture load_picture_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    const auto ext = file_extension(path);
    if (ext && is_svg_extension(*ext)) {
        const auto bytes = platform::read_regular_file(path, max_picture_file_bytes);
        if (!bytes) return {};
        auto drawing = rasterize_svg(*bytes, w, h, SvgPlacement::cover);
        return {std::move(drawing.picture), drawing.for_now()};
    }
    if (!ext) return {};
    const auto format = raster_format_for_extension(*ext);
    if (!format) return {};
    const auto bytes = platform::read_regular_file(path, max_picture_file_bytes);
    if (!bytes) return {};
    auto image = decode_raster(*format, *bytes);
    if (!image) return {};
    return std::optional<Image>(std::move(*image));
}

}  // namespace corvanel::render
