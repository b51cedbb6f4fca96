#pragma once

// Rewriting a file that belongs to another program (Claude Code's settings): a backup
// copy and a temporary file beside it, both made fresh (a link planted at their names is
// replaced, never followed) with the original's permission bits, so a private file stays
// private in every copy.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::platform {

// The permission bits of an existing file (links followed); none when it can't be read.
std::optional<mode_t> file_mode(const std::filesystem::path& file);

// Copies `from` to `to`, replacing `to`, with `from`'s permission bits. Gives the system's
// error text on failure.
tl::expected<void, std::string> copy_keeping_mode(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// Writes `bytes` to the fresh file `temporary`, with `mode` when given (else the usual
// bits for a new file), flushes it and renames it over `target`. Gives the system's error
// text on failure; the temporary file is then removed.
tl::expected<void, std::string> replace_through(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view bytes, std::optional<mode_t> mode);

}  // namespace corvanel::platform
