/*
 * Copies a picture into the data folder under a name computed from its bytes, so two pictures with
 * equal content and equal extension end up as one file. The whole picture has to be read before
 * the name is known, and the disk is written to just when that name is still free.
 */
#include "import/picture_store.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "import/foreign_json.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"
#include "render/picture_file.h"

namespace corvanel::import {

namespace fs = std::filesystem;

namespace {

// The kinds the key picture code decodes; anything else is stored under the default.
constexpr std::array<std::string_view, 6> kPictureExtensions{"png", "jpg", "jpeg", "gif", "bmp", "webp"};

}  // namespace

std::string stored_picture_extension(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot alone is no extension: ".gif" has its last dot at 0 and gives "png".
    // "Photo.JPG" gives "jpg", while "a.tiff" and "a." pass this check and fall through to "png".
    if (dot == std::string::npos || dot == 0) return "png";
    const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
    for (std::string_view allowed : kPictureExtensions) {
        if (extension == allowed) return extension;
    }
    return "png";
}

std::optional<std::string> store_key_picture(const fs::path& picture, const fs::path& data_folder) {
    auto bytes = platform::read_regular_file_bytes(picture, kMaxPictureBytes);
    if (!bytes) return std::nullopt;
    const std::string name = fmt::format("{:016x}.{}", fnv1a_64(*bytes), stored_picture_extension(picture));
    const fs::path folder = data_folder / "icons";
    const fs::path target = folder / name;
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling link counts as a taken name.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        if (!platform::make_store_folder(folder)) return std::nullopt;
        if (!platform::save_file_to_read_back(target, *bytes,
                                              {render::max_picture_file_bytes, target.string()}))
            return std::nullopt;
    }
    return "icons/" + name;
}

}  // namespace corvanel::import
