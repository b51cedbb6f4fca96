#pragma once

// Unpacking an archive that came from outside (a zip or tar file) into a private
// temporary folder, refusing anything that could reach outside that folder or grow
// without bound: absolute names, "..", links, device and other special entries, deep
// nesting, long names, too many entries and too many bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "platform/base/environment.h"
#include "platform/base/fresh_folder.h"

namespace corvanel::platform {

struct ArchiveLimits {
    std::uint64_t max_entries = 4096;
    std::uint64_t max_entry_bytes = 64u << 20;
    std::uint64_t max_total_bytes = 256u << 20;
    std::uint64_t max_depth = 16;        // folder levels below the target
    std::uint64_t max_name_bytes = 255;  // one part of a name
    std::uint64_t max_path_bytes = 1024;
};

enum class ArchiveRefusal {
    Unreadable,  // not a zip or tar archive, broken, or a file couldn't be written
    Escapes,     // an absolute name, "..", a link, a special entry or nesting past the limit
    TooLarge,    // too many entries, too many bytes or too long a name
};

struct ArchiveError {
    ArchiveRefusal refusal;
    std::string detail;  // what was wrong, for the log
};

// Unpacks `archive` into the existing, empty folder `into`. On failure what was unpacked
// so far stays; the caller removes the folder.
tl::expected<void, ArchiveError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into,
                                                const ArchiveLimits& limits = {});

}  // namespace corvanel::platform
