/*
 * Provides paths owned by someone else: as root by changing the owner to a fixed user id,
 * otherwise by naming a system folder that root already owns.
 */
#include "other_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvanel::testing {

namespace {
constexpr uid_t kNobody = 65534;
}  // namespace

bool can_give_files_away() {
    return ::geteuid() == 0;
}

void give_to_nobody(const std::filesystem::path& path) {
    ASSERT_TRUE(can_give_files_away()) << kOnlyRootGivesFilesAway;
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

std::filesystem::path folder_of_another_user(const std::filesystem::path& made) {
    if (!can_give_files_away()) {
        // Root's: never one this process could have made or may change.
        const std::filesystem::path roots = "/usr";
        struct stat st {};
        // Checks both the owner and that this process can't write there.
        EXPECT_TRUE(::stat(roots.c_str(), &st) == 0 && st.st_uid == 0 && ::access(roots.c_str(), W_OK) != 0)
            << roots << " isn't root's alone";
        return roots;
    }
    std::filesystem::create_directories(made);
    // A failed assertion in there leaves only that function, so `made` is still returned, with the
    // test marked failed.
    give_to_nobody(made);
    return made;
}

}  // namespace corvanel::testing
