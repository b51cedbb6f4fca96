/*
 * Checks on a real file system that a private folder is new on each call and that a file written
 * into it gets exactly the mode asked, or isn't written at all when its name is taken. Both
 * functions report failure in their result, which the tests read as false.
 */
#include "platform/base/fresh_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "temp_dir.h"
#include "update_fixture.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
using updates::testing::mode_of;

TEST(FreshFolder, IsNewAndPrivateAndItsFileGetsExactlyTheModeAsked) {
    corvanel::testing::TempDir dir;
    const auto a = make_fresh_private_folder(dir.path(), "run-");
    const auto b = make_fresh_private_folder(dir.path(), "run-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), dir.path());
    EXPECT_EQ(mode_of(*a), 0700u);

    // A umask that takes the owner's execute bit doesn't cut the mode.
    const mode_t old = ::umask(0177);
    // Under umask 0177 a plain create with 0700 would leave 0600. The umask belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    const auto written = write_new_file(*a / "program", "bytes", 0700);
    ::umask(old);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(*a / "program"), 0700u);
    EXPECT_EQ(read_file(*a / "program"), "bytes");

    EXPECT_FALSE(make_fresh_private_folder(dir / "missing", "run-"));
}

TEST(FreshFolder, ANewFileIsNeverWrittenOverOrThroughWhatStandsThere) {
    corvanel::testing::TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
    };
    const Case cases[] = {
        {"a file", [&](const fs::path& at) { write_file(at, "old"); }},
        {"a link to a file", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
        {"a link to nothing yet", [&](const fs::path& at) { fs::create_symlink(dir / "later", at); }},
    };
    write_file(elsewhere, "old");
    int n = 0;
    for (const auto& c : cases) {
        const fs::path at = dir / ("target-" + std::to_string(n++));
        c.place(at);
        const auto written = write_new_file(at, "new", 0700);
        EXPECT_FALSE(written) << c.what;
        // symlink_status doesn't follow links, so only the plain file is read here. The links are
        // judged after the loop, by their targets: one unchanged, the other never created.
        if (fs::is_regular_file(fs::symlink_status(at))) {
            EXPECT_EQ(read_file(at), "old") << c.what;
        }
    }
    EXPECT_EQ(read_file(elsewhere), "old");
    EXPECT_FALSE(fs::exists(dir / "later"));
}

}  // namespace
}  // namespace corvanel::platform
