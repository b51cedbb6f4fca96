#pragma once

// Moving a file or folder to a name that must not be taken yet.

#include <filesystem>
#include <tl/expected.hpp>
#include <string>

namespace corvanel::platform {

// Renames `from` to `to` only when nothing is at `to`; an entry already there (another
// folder, a file, a link) is never replaced. The error is the system's text ("File exists"
// when `to` is taken).
tl::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvanel::platform
