// The file writer: writes in the order asked for on a thread of its own, a replacement still
// waiting giving way to a newer one of the same file, failures and slow writes told, a write
// that hangs holding only the writes after it, and the quit's wait that gives up on a disk
// that stopped. Time runs on a manual clock; the disk is a stand-in that holds or fails.
#include "platform/base/file_writer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/manual_clock.h"
#include "stand_in_disk.h"
#include "temp_dir.h"

// The options below leave the members they don't name at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandInDisk;

// What was told: each write's outcome, in the order told, and the reporter's sentences.
struct Told {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::condition_variable changed;

    void add(std::string line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
    FileWriter::Done done(std::string name) {
        return [this, name](const WriteOutcome& outcome) { add(name + (outcome ? " ok" : " " + outcome.error())); };
    }
    FileWriter::Report report() {
        return [this](std::string_view sentence) { add("report: " + std::string(sentence)); };
    }
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return lines.size() >= count; });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

struct Writer {
    std::shared_ptr<StandInDisk> disk = std::make_shared<StandInDisk>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Told told;
    FileWriter writer{disk, clock, told.report()};
};

TEST(FileWriter, WritesInOrderAndAWaitingReplacementGivesWayToTheNewestOfItsFile) {
    Writer w;
    w.disk->hold();
    w.writer.replace("/data/settings.json", "1", {.done = w.told.done("settings 1")});
    w.disk->wait_for(1);
    // Asked while the first is on the disk: the profile waits, and the settings' second and
    // third content come down to the third, written after the profile.
    w.writer.replace("/data/settings.json", "2", {.done = w.told.done("settings 2")});
    w.writer.replace("/data/profiles/a.json", "a", {.done = w.told.done("a")});
    w.writer.replace("/data/settings.json", "3", {.done = w.told.done("settings 3")});
    EXPECT_EQ(w.writer.unfinished(), (std::vector<std::string>{"/data/settings.json", "/data/profiles/a.json",
                                                               "/data/settings.json"}));
    w.disk->let_through();
    w.told.wait_for(4);
    EXPECT_EQ(w.disk->seen(), (std::vector<std::string>{"settings.json=1", "a.json=a", "settings.json=3"}));
    EXPECT_EQ(w.told.all(), (std::vector<std::string>{"settings 1 ok", "a ok", "settings 2 ok", "settings 3 ok"}));
    EXPECT_TRUE(w.writer.settle(1s, w.clock->monotonic_now() + 1s));
    EXPECT_TRUE(w.writer.unfinished().empty());
}

TEST(FileWriter, AWriteWithACheckAndARemovalNeverGiveWay) {
    Writer w;
    w.disk->hold();
    w.writer.replace("/p/x.json", "0", {.done = w.told.done("x0")});
    w.disk->wait_for(1);
    w.writer.replace("/p/a.json", "1", {.done = w.told.done("checked"), .check = [] { return WriteOutcome{}; }});
    w.writer.replace("/p/a.json", "2", {.done = w.told.done("plain")});
    w.writer.remove("/p/a.json", {.done = w.told.done("removed")});
    w.writer.replace("/p/a.json", "3", {.done = w.told.done("again")});
    w.disk->let_through();
    w.told.wait_for(5);
    EXPECT_EQ(w.disk->seen(),
              (std::vector<std::string>{"x.json=0", "a.json=1", "a.json=2", "-a.json", "a.json=3"}));
}

TEST(FileWriter, AFailureIsToldToWhoAskedAndReportedOnce) {
    Writer w;
    w.disk->fail("settings.json");
    std::promise<std::string> thread;
    w.writer.replace("/d/settings.json", "x", {.done = [&](const WriteOutcome& outcome) {
                         char name[16] = {};
                         pthread_getname_np(pthread_self(), name, sizeof name);
                         thread.set_value(std::string(name) + (outcome ? " ok" : " failed"));
                     }});
    EXPECT_EQ(thread.get_future().get(), "file writer failed");
    w.told.wait_for(1);
    EXPECT_EQ(w.told.all(), (std::vector<std::string>{
                                 "report: Couldn't save /d/settings.json: No space left on device"}));
}

TEST(FileWriter, AWriteThatHangsIsToldAsSlowAndHoldsOnlyTheWritesAfterIt) {
    Writer w;
    w.disk->hold();
    std::promise<void> slow;
    w.writer.replace("/d/settings.json", "1", {.done = w.told.done("first"), .slow = [&] { slow.set_value(); }});
    w.disk->wait_for(1);
    w.writer.replace("/d/b.json", "b", {.done = w.told.done("b")});
    // Asking never waits on the disk, and past the limit the write is told as slow, and so is
    // the next one, which still waits behind it.
    w.clock->advance(kSlowWrite);
    slow.get_future().wait();
    w.told.wait_for(2);
    EXPECT_EQ(w.disk->seen().size(), 1u);
    EXPECT_EQ(w.told.all().at(0),
              "report: Saving /d/settings.json is taking long: the disk hasn't finished it in 10 seconds");
    EXPECT_EQ(w.told.all().at(1), "report: Saving /d/b.json is taking long: the disk hasn't finished it in 10 seconds");
    w.disk->let_through();
    w.told.wait_for(4);
    EXPECT_EQ(w.disk->seen(), (std::vector<std::string>{"settings.json=1", "b.json=b"}));
}

// A write that waits behind one the disk holds hasn't finished either: whoever asked for it
// is told it is slow as the one under way is, not only once the disk lets it start.
TEST(FileWriter, AWriteWaitingBehindAHeldOneIsToldAsSlowToo) {
    Writer w;
    w.disk->hold();
    w.writer.replace("/d/settings.json", "1");
    w.disk->wait_for(1);
    std::promise<void> slow;
    w.writer.replace("/d/profiles/a.json", "a", {.slow = [&] { slow.set_value(); }});
    w.clock->advance(kSlowWrite);
    w.clock->advance(kSlowWrite);
    // Bounded so that the fault shows as a failure, not a hang.
    const auto told = slow.get_future().wait_for(5s);
    w.disk->let_through();
    EXPECT_EQ(told, std::future_status::ready) << "a.json waited 20 s behind a held write, and no one was told";
}

TEST(FileWriter, TheQuitsWaitGoesOnWhileTheDiskGetsOnAndGivesUpOnOneThatStopped) {
    Writer w;
    w.disk->hold();
    w.writer.replace("/d/settings.json", "1");
    w.disk->wait_for(1);
    auto settled = std::async(std::launch::async, [&] { return w.writer.settle(3s, w.clock->monotonic_now() + 15s); });
    w.clock->wait_for_sleepers(1);
    w.clock->advance(2s);
    EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
    // Three seconds without getting on: the disk has stopped, and the wait says so at once.
    w.clock->advance(1s);
    EXPECT_FALSE(settled.get());
    EXPECT_EQ(w.writer.unfinished(), std::vector<std::string>{"/d/settings.json"});

    // A disk that gets on: the wait lasts for as long as the writes take.
    w.disk->let_through();
    ASSERT_TRUE(w.writer.settle(1h, w.clock->monotonic_now() + 1h));
    w.disk->hold();
    w.writer.replace("/d/settings.json", "2");
    w.disk->wait_for(2);
    settled = std::async(std::launch::async, [&] { return w.writer.settle(3s, w.clock->monotonic_now() + 15s); });
    w.clock->wait_for_sleepers(1);
    w.clock->advance(2s);
    EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
    w.disk->let_through();
    EXPECT_TRUE(settled.get());
}

// A job of many files (the profiles of a renamed theme) whose files the test lets through one
// at a time, each telling that the job got on as it is written.
struct FilesLetThrough {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    int let = 0;
    int written = 0;

    std::function<WriteOutcome()> job(int files) {
        return [this, files]() -> WriteOutcome {
            {
                std::lock_guard lock(mutex);
                started = true;
            }
            changed.notify_all();
            for (int file = 1; file <= files; ++file) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return let >= file; });
                }
                write_got_on();
                {
                    std::lock_guard lock(mutex);
                    written = file;
                }
                changed.notify_all();
            }
            return {};
        };
    }
    // Waits until the writer has taken the job.
    void wait_started() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    // Lets the next file through and waits until it is written.
    void next() {
        int file = 0;
        {
            std::lock_guard lock(mutex);
            file = ++let;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written >= file; });
    }
    void all() {
        {
            std::lock_guard lock(mutex);
            let = 1 << 20;
        }
        changed.notify_all();
    }
};

// The quit's wait counts a job as getting on while its files keep coming, however long it
// takes as a whole, up to its limit; a job whose files stop is given up on as a write is.
TEST(FileWriter, TheQuitsWaitCountsAJobWhoseFilesKeepComingAsGettingOn) {
    const std::string what = "the profiles of a renamed theme";
    for (const char* ending : {"done", "stopped", "past the limit"}) {
        SCOPED_TRACE(ending);
        Writer w;
        FilesLetThrough files;
        w.writer.run(what, files.job(6));
        files.wait_started();
        const auto until = w.clock->monotonic_now() + 8s;
        auto settled = std::async(std::launch::async, [&] { return w.writer.settle(3s, until); });
        // Moves the clock on, and waits until the quit's wait has taken the time in: it has
        // ended, or sleeps again beside the writer's own time keeper.
        const auto advance = [&](std::chrono::nanoseconds step) {
            w.clock->advance(step);
            while (settled.wait_for(0s) != std::future_status::ready && w.clock->sleepers() < 2)
                std::this_thread::yield();
        };
        // A file every 2 s: 4 s in all, never 3 s without one.
        for (int file = 1; file <= 2; ++file) {
            advance(2s);
            files.next();
        }
        if (ending == std::string_view("done")) {
            advance(1s);
            files.all();
            EXPECT_TRUE(settled.get());
            continue;
        }
        if (ending == std::string_view("stopped")) {
            advance(2s);
            EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
            w.clock->advance(1s);  // 3 s since the last file, 7 s in all
        } else {
            for (int file = 3; file <= 4; ++file) {
                advance(1500ms);
                files.next();
            }
            w.clock->advance(1s);  // 8 s in all, the last file 1 s before
        }
        EXPECT_FALSE(settled.get());
        EXPECT_EQ(w.writer.unfinished(), std::vector<std::string>{what});
        files.all();
        ASSERT_TRUE(w.writer.settle(1h, w.clock->monotonic_now() + 1h));
    }
}

TEST(FileWriter, WritesAndRemovesRealFiles) {
    testing::TempDir dir;
    Told told;
    FileWriter writer(disk_writes(), nullptr, told.report());
    writer.replace(dir.path() / "a.json", "{}", {.done = told.done("a")});
    writer.remove(dir.path() / "gone.json", {.done = told.done("gone")});
    told.wait_for(3);
    EXPECT_EQ(testing::read_file(dir.path() / "a.json"), "{}");
    EXPECT_FALSE(fs::exists(dir.path() / "a.json.tmp"));
    const auto lines = told.all();
    EXPECT_EQ(lines.at(0), "a ok");
    EXPECT_TRUE(lines.at(1).starts_with("report: Couldn't delete ")) << lines.at(1);
}

}  // namespace
}  // namespace corvanel::platform
