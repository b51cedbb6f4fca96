#pragma once

// The editor page's files, packed into the program by corvanel_pack_assets() (see
// cmake/CorvanelAssets.cmake) and unpacked when served. A library made by that function
// holds the packed table and this reader; the window shell and the editor test server
// both serve from it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/window_shell.h"

namespace corvanel::platform {

namespace packed {
// One packed file; the generated table ends with an entry whose path is null.
struct PackedAsset {
    const char* path;
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
    std::size_t unpacked_size;
};
extern const PackedAsset kAssets[];
}  // namespace packed

// The file at `path` ("/" is "/index.html"), unpacked, with its content type; none for a
// path the page doesn't have (or a packed file that doesn't unpack to its size).
std::optional<ShellAsset> editor_asset(std::string_view path);

// The content-security policy sent with every file of the page.
std::string_view editor_content_security_policy();

}  // namespace corvanel::platform
