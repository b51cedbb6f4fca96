#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

TEST(AppendToFile, CreatesThenAppends) {
    TempDir dir;
    ASSERT_TRUE(append_to_file(dir / "a.log", "one\n"));
    ASSERT_TRUE(append_to_file(dir / "a.log", "two\n"));
    EXPECT_EQ(read_file(dir / "a.log"), "one\ntwo\n");
    auto missing = append_to_file(dir / "no" / "a.log", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(WriteFileAtomically, ReplacesTheTargetThroughItsTemporarySibling) {
    TempDir dir;
    write_file(dir / "settings.json", "old");
    ASSERT_TRUE(write_file_atomically(dir / "settings.json", "new text"));
    EXPECT_EQ(read_file(dir / "settings.json"), "new text");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    EXPECT_EQ(temporary_sibling("/x/Work.json"), std::filesystem::path("/x/Work.json.tmp"));
}

TEST(WriteFileAtomically, FailureNamesTheTargetAndKeepsIt) {
    TempDir dir;
    auto missing_folder = write_file_atomically(dir / "gone" / "settings.json", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(),
              "Couldn't save " + (dir / "gone" / "settings.json").string() + ": No such file or directory");

    // The rename fails when the target is a non-empty folder: the temporary file then
    // holds the new text and the target is untouched.
    write_file(dir / "busy.json" / "inside", "keep");
    auto rename_failed = write_file_atomically(dir / "busy.json", "new");
    ASSERT_FALSE(rename_failed);
    EXPECT_EQ(rename_failed.error().rfind("Couldn't save " + (dir / "busy.json").string() + ": ", 0), 0u);
    EXPECT_EQ(read_file(dir / "busy.json" / "inside"), "keep");
    EXPECT_EQ(read_file(dir / "busy.json.tmp"), "new");
}

}  // namespace
}  // namespace corvanel::platform
