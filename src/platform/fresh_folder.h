#pragma once

// A fresh folder that only this user can enter, and a new file in it: where a downloaded
// program is put before it is started.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::platform {

// Makes a new folder inside `parent`, named `prefix` and six random characters, with mode
// 0700. Gives the system's error text on failure.
tl::expected<std::filesystem::path, std::string> make_fresh_private_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Writes `bytes` into the new file `file` with `mode` and flushes it to disk. Refuses when
// anything already stands at that path (a link included). Gives the system's error text.
tl::expected<void, std::string> write_new_file(const std::filesystem::path& file, std::string_view bytes,
                                               mode_t mode);

}  // namespace corvanel::platform
