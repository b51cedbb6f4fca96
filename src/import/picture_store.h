#pragma once

// The key picture store: pictures keys and pages show are copied into the data folder's
// "icons" folder under a name made of their content, so a profile never depends on a file
// elsewhere and a picture many keys share is kept once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fnv1a.h"

namespace corvanel::import {

// The largest picture that is copied.
inline constexpr std::uint64_t kMaxPictureBytes = 32u << 20;

// 64-bit FNV-1a of `bytes`.
using base::fnv1a_64;

// The extension a stored picture gets for a file name: the lower-cased text after its last
// dot when it is one of the picture kinds the program reads, else "png".
std::string stored_picture_extension(const std::filesystem::path& file);

// Copies `picture` into <data folder>/icons as "{hash:016x}.{ext}" unless a file of that
// name is there already, and gives its path relative to the data folder ("icons/{name}");
// none when the picture can't be read or written.
std::optional<std::string> store_key_picture(const std::filesystem::path& picture,
                                             const std::filesystem::path& data_folder);

}  // namespace corvanel::import
