/*
 * Logs one line before a folder is set and one after, and checks that only the second reaches the
 * file.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "temp_dir.h"

namespace corvanel::log {
namespace {

TEST(LogWithoutFolder, DropsLinesAndNeverWritesThemLater) {
    write_log_line("too early");
    corvanel::testing::TempDir dir;
    set_log_folder(dir.path());
    write_log_line("on time");
    // Without this the file could be read before the line is in it.
    ASSERT_TRUE(flush_log(std::chrono::seconds(10)));
    const std::string text = corvanel::testing::read_file(dir / "corvanel.log");
    EXPECT_EQ(text.find("too early"), std::string::npos);
    EXPECT_NE(text.find("Z on time\n"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::log
