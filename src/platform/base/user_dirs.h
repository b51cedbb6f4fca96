#pragma once

// The user's own folders as the desktop names them (XDG user directories).

#include <filesystem>
#include <optional>

#include "platform/base/environment.h"

namespace corvanel::platform {

// The Pictures folder: XDG_PICTURES_DIR of "user-dirs.dirs" in `config_home` ("$HOME/..."
// or an absolute path); none when the file doesn't name one.
std::optional<std::filesystem::path> pictures_folder(const std::filesystem::path& config_home,
                                                     const Environment& env = ProcessEnvironment());

}  // namespace corvanel::platform
