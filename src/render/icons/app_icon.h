#pragma once
// Program icons: the icon file that stands for what a key starts (a program, a command line, a
// file or folder, a desktop entry), found through the desktop's entries and icon themes.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/desktop/desktop_icons.h"
#include "render/image.h"
#include "render/picture_file.h"

namespace corvanel::icons {

// The size program icons are asked for, in pixels; the key picture scales them down.
inline constexpr int kAppIconSize = 256;

// The PNG or SVG file of the icon for a key's target, or none when nothing fits:
//  - a desktop entry file (".desktop") gives its Icon;
//  - a program, by path or by name, or a command line (its first word) gives the Icon of the
//    desktop entry that starts it (its Exec or TryExec program, or an entry named after it),
//    else an icon named after the program;
//  - a folder gives the "folder" icon.
// Icon names are looked up in the desktop's icon theme, the themes it inherits, "hicolor", and
// then as plain files in the icon folders.
std::optional<std::filesystem::path> find_app_icon_file(const platform::DesktopIconPaths& paths,
                                                        std::string_view target);

// The file of a named icon (or an absolute icon path) at the size closest to `size`, by the
// icon theme rules; none when no theme or icon folder has it.
std::optional<std::filesystem::path> find_icon_by_name(const platform::DesktopIconPaths& paths,
                                                       std::string_view icon, int size = kAppIconSize);

// The icon of a key's target as an RGBA picture (straight alpha, rows from the top): the file
// from find_app_icon_file, an SVG drawn at 256 by 256 pixels, a PNG at its own size. None for
// every failure; nothing is reported.
std::optional<render::Image> app_icon_image(const platform::DesktopIconLocations& locations,
                                            std::string_view target);

// The same, telling an SVG icon whose drawing is unavailable now from no icon.
render::LoadedPicture app_icon_picture(const platform::DesktopIconLocations& locations, std::string_view target);

}  // namespace corvanel::icons
