/*
 * Leaves the check and the move to one renameat2 call, so nobody can take the name in between;
 * relative paths start at the working directory.
 */
#include "platform/base/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace corvanel::platform {

tl::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return tl::unexpected(std::error_code(errno, std::generic_category()).message());
}

}  // namespace corvanel::platform
