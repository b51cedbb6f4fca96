#pragma once

// Files of another user, for the tests of what the program won't use. Only root can give a
// file away; to an ordinary user, root's own folders are another user's.

#include <filesystem>

namespace corvanel::testing {

// Whether this process can give files to another user: it runs as root.
bool can_give_files_away();

// Gives `path` itself (not what a link leads to) to the user nobody; fails the current
// test when that can't be done.
void give_to_nobody(const std::filesystem::path& path);

// A folder that belongs to another user: `made` (created here) given to nobody when this
// process runs as root, else root's /usr, which an ordinary user can't change either.
std::filesystem::path folder_of_another_user(const std::filesystem::path& made);

// What a test says when it skips the cases only root can set up.
inline constexpr const char* kOnlyRootGivesFilesAway =
    "only root can give files to another user; run the tests as root to check these cases";

}  // namespace corvanel::testing
