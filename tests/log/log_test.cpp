#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// The computer's file system for the log, but for appends, which hold while `hold` is on, as
// on a mount that stopped answering, until `answer`.
class HoldingLogFiles final : public platform::LogFiles {
public:
    std::optional<std::uintmax_t> size(const fs::path& file) override { return real_->size(file); }
    void rename(const fs::path& from, const fs::path& to) override { real_->rename(from, to); }
    void close_own(const fs::path& file) override { real_->close_own(file); }
    void append(const fs::path& file, std::string_view bytes) override {
        {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
        }
        real_->append(file, bytes);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void answer() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits (a few real seconds at most) until an append is held.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_ > 0; });
    }

private:
    std::shared_ptr<platform::LogFiles> real_ = platform::system_log_files();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_ = 0;
};

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

class LogTest : public ::testing::Test {
protected:
    LogTest() : clock_(std::make_shared<platform::ManualClock>(utc(2024, 3, 5, 7, 8, 9), 5h)) {
        set_log_clock(clock_);
        set_log_folder(dir_.path());
    }
    ~LogTest() override {
        EXPECT_TRUE(flush_log(10s));
        set_log_files(nullptr);
        set_log_clock(nullptr);
    }

    fs::path file(const char* name) const { return dir_ / name; }
    // Writes the line and waits until the writer has it in the file.
    static void logged(std::string_view text) {
        write_log_line(text);
        EXPECT_TRUE(flush_log(10s));
    }
    // The log file `name` once the lines written so far are in.
    std::string written(const char* name) const {
        EXPECT_TRUE(flush_log(10s));
        return read_file(file(name));
    }

    TempDir dir_;
    std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(LogTest, LinesAreStampedInUtcAndKeepTheTextExactly) {
    write_log_line("Corvanel 1.5.0 starting");
    write_log_line("");
    write_log_line(" leading space");
    write_log_line("two\nlines");
    EXPECT_EQ(written("corvanel.log"),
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
    EXPECT_EQ(written("corvanel.log"),
              "2024-12-31 23:59:59Z before\n"
              "2025-01-01 00:00:00Z after\n");
}

TEST_F(LogTest, RotatesOnlyAboveOneMillionBytes) {
    const std::string line = format_log_line(clock_->wall_now(), "next");

    write_file(file("corvanel.log"), std::string(1'000'000, 'a'));
    logged("next");
    EXPECT_FALSE(fs::exists(file("corvanel.1.log")));
    EXPECT_EQ(fs::file_size(file("corvanel.log")), 1'000'000 + line.size());

    write_file(file("corvanel.log"), std::string(1'000'001, 'b'));
    logged("next");
    EXPECT_EQ(written("corvanel.log"), line);
    EXPECT_EQ(fs::file_size(file("corvanel.1.log")), 1'000'001u);
    EXPECT_FALSE(fs::exists(file("corvanel.2.log")));
}

TEST_F(LogTest, KeepsAtMostThreeFiles) {
    for (char generation : std::string("abcd")) {
        write_file(file("corvanel.log"), std::string(1'000'001, generation));
        logged("x");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"corvanel.1.log", "corvanel.2.log", "corvanel.log"}));
    EXPECT_EQ(written("corvanel.1.log").front(), 'd');
    EXPECT_EQ(written("corvanel.2.log").front(), 'c');
}

// Under a loose umask the log is still the user's alone: made new, appended to after an
// earlier version left it open to the group, and rotated with its older copies.
TEST_F(LogTest, EveryLogFileIsTheUsersAloneUnderAnyUmask) {
    const auto mode = [&](const char* name) { return static_cast<unsigned>(fs::status(file(name)).permissions()) & 0777u; };
    constexpr unsigned kOwn = 0600;
    const mode_t old = ::umask(002);
    logged("new");
    EXPECT_EQ(mode("corvanel.log"), kOwn);

    write_file(file("corvanel.log"), "left open\n");
    fs::permissions(file("corvanel.log"), static_cast<fs::perms>(0664));
    logged("appended");
    EXPECT_EQ(mode("corvanel.log"), kOwn);

    write_file(file("corvanel.log"), std::string(1'000'001, 'a'));
    write_file(file("corvanel.1.log"), "older");
    for (const char* name : {"corvanel.log", "corvanel.1.log"}) {
        fs::permissions(file(name), static_cast<fs::perms>(0664));
    }
    logged("rotated");
    ::umask(old);
    for (const char* name : {"corvanel.log", "corvanel.1.log", "corvanel.2.log"}) EXPECT_EQ(mode(name), kOwn) << name;
    EXPECT_EQ(written("corvanel.2.log"), "older");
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

    const std::string text = written("corvanel.log");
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

// A disk that keeps the log's writer waiting holds no thread that logs: lines wait for the
// writer up to the queue's bound, those past it are dropped, and once the writer gets on
// one line says how many, where they would have been.
TEST_F(LogTest, AStoppedDiskHoldsNoThreadThatLogsAndDroppedLinesAreTold) {
    const auto disk = std::make_shared<HoldingLogFiles>();
    set_log_files(disk);
    disk->hold();
    // More than may wait (each line costs its job beside its bytes), short enough that what
    // waited fits in one log file.
    constexpr int kLines = 40'000;
    const auto text = [](int i) { return fmt::format("line {}", i); };

    auto logging = std::async(std::launch::async, [&] {
        write_log_line("held");
        (void)disk->wait_until_held();
        for (int i = 0; i < kLines; ++i) write_log_line(text(i));
    });
    const bool returned = logging.wait_for(10s) == std::future_status::ready;
    EXPECT_FALSE(flush_log(0ms));
    disk->answer();
    ASSERT_TRUE(returned) << "a thread that logs waited on the log's disk";
    ASSERT_TRUE(flush_log(10s));
    write_log_line("after");

    const std::string stamp = "2024-03-05 07:08:09Z ";
    std::istringstream lines(written("corvanel.log"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, stamp + "held");
    int kept = 0;
    while (std::getline(lines, line) && line == stamp + text(kept)) ++kept;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kLines);
    EXPECT_EQ(line, fmt::format("{}{} log lines were dropped: writing the log didn't keep up", stamp, kLines - kept));
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, stamp + "after");
    EXPECT_FALSE(std::getline(lines, line));
}

// Log files an earlier version left open to the group are the user's alone from the start,
// the older ones as the current one, not only once the log next rotates.
TEST_F(LogTest, TheLogFilesFoundAtTheStartAreTheUsersAlone) {
    const std::pair<const char*, unsigned> found[] = {
        {"corvanel.log", 0644}, {"corvanel.1.log", 0664}, {"corvanel.2.log", 0666}};
    for (const auto& [name, mode] : found) {
        write_file(file(name), "earlier\n");
        fs::permissions(file(name), static_cast<fs::perms>(mode));
    }
    set_log_folder(dir_.path());
    ASSERT_TRUE(flush_log(10s));
    for (const auto& [name, mode] : found) {
        EXPECT_EQ(static_cast<unsigned>(fs::status(file(name)).permissions()) & 0777u, 0600u) << name;
        EXPECT_EQ(read_file(file(name)), "earlier\n") << name;
    }
}

TEST_F(LogTest, AMissingFolderLosesLinesUntilItExists) {
    set_log_folder(dir_ / "later");
    logged("lost");
    fs::create_directories(dir_ / "later");
    logged("kept");
    EXPECT_EQ(read_file(dir_ / "later" / "corvanel.log"), "2024-03-05 07:08:09Z kept\n");
}

}  // namespace
}  // namespace corvanel::log
