// The loads key pictures need from outside the process: a folder that stops answering holds one
// load thread however many of its files are asked for, costs only the keys that show its files,
// and every key left without them is told once it answers; one asker can't take every spare
// thread; what comes after its asker stopped waiting is there when the key asks again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hanging_files.h"
#include "render/key_loads.h"
#include "render/svg_rasterizer.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

using namespace std::chrono_literals;
using testing::HangingFiles;

// Waits (in real time, a few seconds at most) for `done`.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Every tag told to the requester until `done` holds for them (a few seconds at most).
std::set<std::uint64_t> told_until(SvgRequester& requester, const std::function<bool(const std::set<std::uint64_t>&)>& done) {
    std::set<std::uint64_t> told;
    eventually([&] {
        for (const auto tag : requester.take_arrived()) told.insert(tag);
        return done(told);
    });
    return told;
}

struct Asked {
    std::optional<FileBytes> file;
    bool comes_soon = false;
    std::chrono::steady_clock::duration took{};
};

// What a key (`tag` of `requester`) composed under a short wait is given of `path`.
Asked ask(KeyLoads& loads, const std::shared_ptr<SvgRequester>& requester, std::uint64_t tag,
          const std::filesystem::path& path, std::chrono::nanoseconds wait = 15ms) {
    SvgRequestScope scope(requester, tag);
    scope.soon = 40ms;
    const KeyLoadWait waiting(wait);
    const auto start = std::chrono::steady_clock::now();
    Asked asked;
    asked.file = loads.bytes(path, 1 << 20);
    asked.took = std::chrono::steady_clock::now() - start;
    asked.comes_soon = scope.comes_soon();
    return asked;
}

TEST(KeyLoads, AFolderThatStopsAnsweringHoldsOneThreadAndItsKeysAreToldOnceItAnswers) {
    testing::TempDir dir;
    const auto hanging = dir / "hanging";
    const auto file = [&](int n) { return hanging / (std::to_string(n) + ".png"); };
    for (int n = 0; n < 13; ++n) testing::write_file(file(n), "picture " + std::to_string(n));
    testing::write_file(dir / "fine" / "a.png", "fine");
    HangingFiles::Installed installed(100ms);
    auto& loads = *installed.loads;
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();

    // Twelve keys ask for twelve files of the folder: each is drawn without its file after its
    // short wait. One read hangs; the rest wait behind it in their folder, holding no thread.
    for (int key = 0; key < 12; ++key) EXPECT_FALSE(ask(loads, deck, key, file(key)).file) << key;
    ASSERT_TRUE(installed.files->wait_for_hanging(1));
    ASSERT_TRUE(eventually([&] { return loads.stuck() == 1; }));
    EXPECT_EQ(loads.let_go(), 1U);
    int reads = 0;
    for (int n = 0; n < 13; ++n) reads += installed.files->reads(file(n));
    EXPECT_EQ(reads, 1);

    // The folder stuck, a key that asks there is left out at once, however long it may wait,
    // and can't have its file within its page's wait; nothing more is read there.
    const auto left_out = ask(loads, deck, 12, file(12), 10s);
    EXPECT_FALSE(left_out.file);
    EXPECT_FALSE(left_out.comes_soon);
    EXPECT_LT(left_out.took, 5s);
    EXPECT_EQ(installed.files->reads(file(12)), 0);
    // Another folder answers meanwhile, for this deck and any other (waited for as long as it
    // takes: a loaded machine may take longer than a key's wait to read it).
    for (const auto& asker : {deck, other}) {
        const auto fine = ask(loads, asker, 20, dir / "fine" / "a.png", 5s);
        ASSERT_TRUE(fine.file && fine.file->bytes);
        EXPECT_EQ(std::string(fine.file->bytes->begin(), fine.file->bytes->end()), "fine");
    }

    // Once the folder answers, every key left without its file is told, and has it.
    installed.files->answer();
    const auto told = told_until(*deck, [](const auto& t) { return t.size() >= 13; });
    std::set<std::uint64_t> every;
    for (std::uint64_t key = 0; key < 13; ++key) every.insert(key);
    EXPECT_EQ(told, every);
    EXPECT_EQ(loads.stuck(), 0U);
    for (int key = 0; key < 13; ++key) {
        const auto had = ask(loads, deck, key, file(key), 5s);
        ASSERT_TRUE(had.file && had.file->bytes) << key;
        EXPECT_EQ(std::string(had.file->bytes->begin(), had.file->bytes->end()), "picture " + std::to_string(key));
    }
    EXPECT_TRUE(eventually([&] { return loads.let_go() == 0; }));
}

TEST(KeyLoads, OneAskerHoldsNoMoreStuckLoadsThanItsBound) {
    testing::TempDir dir;
    const auto file = [&](const char* folder) { return dir / folder / "hanging" / "key.png"; };
    for (const char* folder : {"a", "b", "c"}) testing::write_file(file(folder), folder);
    HangingFiles::Installed installed(100ms, 2);
    auto& loads = *installed.loads;
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();

    EXPECT_FALSE(ask(loads, deck, 0, file("a")).file);
    EXPECT_FALSE(ask(loads, deck, 1, file("b")).file);
    ASSERT_TRUE(eventually([&] { return loads.stuck() == 2; }));
    // Past its bound the deck's load of a third folder isn't even tried; another deck's is.
    EXPECT_FALSE(ask(loads, deck, 2, file("c"), 10s).file);
    EXPECT_EQ(installed.files->reads(file("c")), 0);
    EXPECT_FALSE(ask(loads, other, 0, file("c")).file);
    EXPECT_TRUE(installed.files->wait_for_hanging(3));

    installed.files->answer();
    EXPECT_EQ(told_until(*deck, [](const auto& t) { return t.size() >= 3; }), (std::set<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(told_until(*other, [](const auto& t) { return !t.empty(); }), (std::set<std::uint64_t>{0}));
    const auto had = ask(loads, deck, 2, file("c"), 5s);
    EXPECT_TRUE(had.file && had.file->bytes);
}

// A deck's loads that waited for a thread while its first ones hung: those that come to run once
// the deck holds its bound of stuck loads are given up unrun, so the deck loses no thread past
// its bound, and another deck's file is read behind them.
TEST(KeyLoads, LoadsThatWaitedForAThreadTakeNoneOnceTheirAskerIsAtItsBound) {
    testing::TempDir dir;
    const std::vector<std::string> folders{"a", "b", "c", "d"};
    const auto file = [&](const std::string& folder) { return dir / folder / "hanging" / "key.png"; };
    for (const auto& folder : folders) testing::write_file(file(folder), folder);
    testing::write_file(dir / "fine" / "a.png", "fine");
    const auto files = std::make_shared<HangingFiles>();
    auto settings = files->settings();
    settings.threads = 1;
    settings.stuck_after = 100ms;
    settings.most_stuck_per_asker = 2;
    KeyLoads loads(std::move(settings));
    struct Answering {
        std::shared_ptr<HangingFiles> files;
        ~Answering() { files->answer(); }
    } answering{files};
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();

    // One thread: the first folder's read hangs, the other three wait for a thread.
    for (std::size_t key = 0; key < folders.size(); ++key)
        EXPECT_FALSE(ask(loads, deck, key, file(folders[key])).file);
    const auto fine = ask(loads, other, 0, dir / "fine" / "a.png", 10s);
    ASSERT_TRUE(fine.file && fine.file->bytes);
    EXPECT_EQ(loads.stuck(), 2U);
    EXPECT_EQ(loads.let_go(), 2U);
    EXPECT_EQ(files->reads(file("c")) + files->reads(file("d")), 0);

    // Once the folders answer, every key is told and has its file.
    files->answer();
    EXPECT_EQ(told_until(*deck, [](const auto& t) { return t.size() >= 4; }),
              (std::set<std::uint64_t>{0, 1, 2, 3}));
    for (std::size_t key = 0; key < folders.size(); ++key) {
        const auto had = ask(loads, deck, key, file(folders[key]), 5s);
        ASSERT_TRUE(had.file && had.file->bytes) << key;
        EXPECT_EQ(std::string(had.file->bytes->begin(), had.file->bytes->end()), folders[key]);
    }
}

TEST(KeyLoads, WhatComesAfterTheKeyStoppedWaitingIsThereWhenTheKeyAsksAgain) {
    testing::TempDir dir;
    const auto slow = dir / "hanging" / "slow.png";
    testing::write_file(slow, "slow");
    HangingFiles::Installed installed(10s);
    auto& loads = *installed.loads;
    const auto deck = SvgRequester::create();

    // Slower than the key's wait, not stuck: the key's page may still have it within its wait.
    const auto first = ask(loads, deck, 7, slow);
    EXPECT_FALSE(first.file);
    EXPECT_TRUE(first.comes_soon);
    ASSERT_TRUE(installed.files->wait_for_hanging(1));
    installed.files->answer();
    EXPECT_EQ(told_until(*deck, [](const auto& t) { return !t.empty(); }), (std::set<std::uint64_t>{7}));
    // Told, the key has it at once, from that one read.
    const auto again = ask(loads, deck, 7, slow);
    ASSERT_TRUE(again.file && again.file->bytes);
    EXPECT_EQ(installed.files->reads(slow), 1);
}

// A load two keys ask for at once runs once; what it throws reaches both.
TEST(KeyLoads, ALoadAskedForTwiceRunsOnceAndWhatItThrowsReachesEveryAsker) {
    KeyLoads loads(KeyLoads::program_settings());
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool open = false;
    const std::function<int()> load = [&]() -> int {
        std::unique_lock lock(mutex);
        ++runs;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        throw std::runtime_error("the font list is broken");
    };
    auto first = std::async(std::launch::async, [&] { return loads.load<int>("font X", "font X", load); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return runs == 1; }));
    }
    auto second = std::async(std::launch::async, [&] { return loads.load<int>("font X", "font X", load); });
    ASSERT_TRUE(eventually([&] { return loads.waiting_for("font X") == 2; }));
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    EXPECT_THROW(first.get(), std::runtime_error);
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvanel::render
