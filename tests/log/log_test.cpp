#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/manual_clock.h"
#include "temp_dir.h"

namespace corvanel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

class LogTest : public ::testing::Test {
protected:
    LogTest() : clock_(std::make_shared<platform::ManualClock>(utc(2024, 3, 5, 7, 8, 9), 5h)) {
        set_log_clock(clock_);
        set_log_folder(dir_.path());
    }
    ~LogTest() override { set_log_clock(nullptr); }

    fs::path file(const char* name) const { return dir_ / name; }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(LogTest, LinesAreStampedInUtcAndKeepTheTextExactly) {
    write_log_line("Corvanel 1.5.0 starting");
    write_log_line("");
    write_log_line(" leading space");
    write_log_line("two\nlines");
    EXPECT_EQ(read_file(file("corvanel.log")),
              "2024-03-05 07:08:09Z Corvanel 1.5.0 starting\n"
              "2024-03-05 07:08:09Z \n"
              "2024-03-05 07:08:09Z  leading space\n"
              "2024-03-05 07:08:09Z two\nlines\n");
}

TEST_F(LogTest, StampsCrossMidnightAndYearInUtcWhateverTheTimeZone) {
    clock_->set_wall(utc(2024, 12, 31, 23, 59, 59));
    write_log_line("before");
    clock_->advance(1s);
    write_log_line("after");
    EXPECT_EQ(read_file(file("corvanel.log")),
              "2024-12-31 23:59:59Z before\n"
              "2025-01-01 00:00:00Z after\n");
}

TEST_F(LogTest, RotatesOnlyAboveOneMillionBytes) {
    const std::string line = format_log_line(clock_->wall_now(), "next");

    write_file(file("corvanel.log"), std::string(1'000'000, 'a'));
    write_log_line("next");
    EXPECT_FALSE(fs::exists(file("corvanel.1.log")));
    EXPECT_EQ(fs::file_size(file("corvanel.log")), 1'000'000 + line.size());

    write_file(file("corvanel.log"), std::string(1'000'001, 'b'));
    write_log_line("next");
    EXPECT_EQ(read_file(file("corvanel.log")), line);
    EXPECT_EQ(fs::file_size(file("corvanel.1.log")), 1'000'001u);
    EXPECT_FALSE(fs::exists(file("corvanel.2.log")));
}

TEST_F(LogTest, KeepsAtMostThreeFiles) {
    for (char generation : std::string("abcd")) {
        write_file(file("corvanel.log"), std::string(1'000'001, generation));
        write_log_line("x");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"corvanel.1.log", "corvanel.2.log", "corvanel.log"}));
    EXPECT_EQ(read_file(file("corvanel.1.log")).front(), 'd');
    EXPECT_EQ(read_file(file("corvanel.2.log")).front(), 'c');
}

// Under a loose umask the log is still the user's alone: made new, appended to after an
// earlier version left it open to the group, and rotated with its older copies.
TEST_F(LogTest, EveryLogFileIsTheUsersAloneUnderAnyUmask) {
    const auto mode = [&](const char* name) { return static_cast<unsigned>(fs::status(file(name)).permissions()) & 0777u; };
    constexpr unsigned kOwn = 0600;
    const mode_t old = ::umask(002);
    write_log_line("new");
    EXPECT_EQ(mode("corvanel.log"), kOwn);

    write_file(file("corvanel.log"), "left open\n");
    fs::permissions(file("corvanel.log"), static_cast<fs::perms>(0664));
    write_log_line("appended");
    EXPECT_EQ(mode("corvanel.log"), kOwn);

    write_file(file("corvanel.log"), std::string(1'000'001, 'a'));
    write_file(file("corvanel.1.log"), "older");
    for (const char* name : {"corvanel.log", "corvanel.1.log"}) {
        fs::permissions(file(name), static_cast<fs::perms>(0664));
    }
    write_log_line("rotated");
    ::umask(old);
    for (const char* name : {"corvanel.log", "corvanel.1.log", "corvanel.2.log"}) EXPECT_EQ(mode(name), kOwn) << name;
    EXPECT_EQ(read_file(file("corvanel.2.log")), "older");
}

TEST_F(LogTest, ConcurrentWritersNeverMixTheirLines) {
    constexpr int kLines = 500;
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    std::thread first([&] {
        for (int i = 0; i < kLines; ++i) write_log_line(a);
    });
    std::thread second([&] {
        for (int i = 0; i < kLines; ++i) write_log_line(b);
    });
    first.join();
    second.join();

    const std::string text = read_file(file("corvanel.log"));
    const std::string stamp = "2024-03-05 07:08:09Z ";
    int count_a = 0;
    int count_b = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        if (line == stamp + a)
            ++count_a;
        else if (line == stamp + b)
            ++count_b;
        else
            FAIL() << "mixed line: " << line.substr(0, 60);
        pos = end + 1;
    }
    EXPECT_EQ(count_a, kLines);
    EXPECT_EQ(count_b, kLines);
}

TEST_F(LogTest, AMissingFolderLosesLinesUntilItExists) {
    set_log_folder(dir_ / "later");
    write_log_line("lost");
    fs::create_directories(dir_ / "later");
    write_log_line("kept");
    EXPECT_EQ(read_file(dir_ / "later" / "corvanel.log"), "2024-03-05 07:08:09Z kept\n");
}

}  // namespace
}  // namespace corvanel::log
