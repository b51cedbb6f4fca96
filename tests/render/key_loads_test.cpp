// The loads key pictures need from outside the process: a folder that stops answering, never
// seen to answer, holds one load thread however many of its files are asked for, costs only the keys that show its files,
// and every key left without them is told once it answers; one asker can't take every spare
// thread; what comes after its asker stopped waiting is there when the key asks again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hanging_files.h"
#include "platform/base/manual_clock.h"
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

// Key loads of their own on a file system whose `hanging` folders hang until the test ends.
struct OnHangingFiles {
    OnHangingFiles(std::size_t threads, std::chrono::nanoseconds stuck_after, std::size_t most_stuck_per_asker = 4)
        : files(std::make_shared<HangingFiles>()) {
        auto settings = files->settings();
        settings.threads = threads;
        settings.stuck_after = stuck_after;
        settings.most_stuck_per_asker = most_stuck_per_asker;
        loads = std::make_unique<KeyLoads>(std::move(settings));
    }
    ~OnHangingFiles() { files->answer(); }

    std::shared_ptr<HangingFiles> files;
    std::unique_ptr<KeyLoads> loads;
};

// The threads let go once nothing more is let go for a while (a few real seconds at most).
std::size_t settled_let_go(const KeyLoads& loads, std::chrono::milliseconds quiet) {
    std::size_t before = loads.let_go();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(quiet);
        const std::size_t now = loads.let_go();
        if (now == before) break;
        before = now;
    }
    return before;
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

// A deck's loads that waited while its first ones hung: those still waiting once the deck holds
// its bound of stuck loads are given up unrun, so the deck loses no thread past its bound, and
// another deck's file is read meanwhile.
TEST(KeyLoads, LoadsThatWaitedForAThreadTakeNoneOnceTheirAskerIsAtItsBound) {
    testing::TempDir dir;
    const std::vector<std::string> folders{"a", "b", "c", "d"};
    const auto file = [&](const std::string& folder) { return dir / folder / "hanging" / "key.png"; };
    for (const auto& folder : folders) testing::write_file(file(folder), folder);
    testing::write_file(dir / "fine" / "a.png", "fine");
    OnHangingFiles hanging(1, 100ms, 2);
    auto& loads = *hanging.loads;
    auto& files = hanging.files;
    const auto deck = SvgRequester::create();
    const auto other = SvgRequester::create();

    // One thread: the first folder's read hangs, the other three wait for a thread.
    for (std::size_t key = 0; key < folders.size(); ++key)
        EXPECT_FALSE(ask(loads, deck, key, file(folders[key])).file);
    const auto fine = ask(loads, other, 0, dir / "fine" / "a.png", 10s);
    ASSERT_TRUE(fine.file && fine.file->bytes);
    ASSERT_TRUE(eventually([&] { return loads.stuck() == 2; }));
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

// Loads of one deck whose limits end a few milliseconds apart: the spare that stands in for each
// thread let go takes none of that deck's loads past its bound, counting those still running.
TEST(KeyLoads, ADeckLosesNoThreadPastItsBoundWhenItsLoadsHangAFewMillisecondsApart) {
    for (const std::size_t threads : {4, 2}) {
        SCOPED_TRACE(threads);
        testing::TempDir dir;
        const auto file = [&](int n) { return dir / std::to_string(n) / "hanging" / "key.png"; };
        for (int n = 0; n < 12; ++n) testing::write_file(file(n), "picture");
        OnHangingFiles hanging(threads, 100ms);
        const auto deck = SvgRequester::create();

        for (int key = 0; key < 12; ++key) EXPECT_FALSE(ask(*hanging.loads, deck, key, file(key), 5ms).file);
        ASSERT_TRUE(eventually([&] { return hanging.loads->stuck() == 4; }));
        EXPECT_EQ(settled_let_go(*hanging.loads, 300ms), 4U);
        EXPECT_EQ(hanging.files->hanging(), 4);
    }
}

// Decks whose folders hang hold the threads' spares only so far: a deck whose folder answers
// still has its file once they have taken all they may.
TEST(KeyLoads, StuckDecksLeaveThreadsForADeckWhoseFolderAnswers) {
    testing::TempDir dir;
    const auto file = [&](int deck, int n) {
        return dir / std::to_string(deck) / std::to_string(n) / "hanging" / "key.png";
    };
    std::vector<std::shared_ptr<SvgRequester>> decks;
    for (int deck = 0; deck < 6; ++deck) {
        decks.push_back(SvgRequester::create());
        for (int n = 0; n < 5; ++n) testing::write_file(file(deck, n), "picture");
    }
    testing::write_file(dir / "fine" / "a.png", "fine");
    OnHangingFiles hanging(4, 100ms);
    auto& loads = *hanging.loads;

    for (int deck = 0; deck < 6; ++deck)
        for (int n = 0; n < 5; ++n) EXPECT_FALSE(ask(loads, decks[deck], n, file(deck, n), 1ms).file);
    EXPECT_LE(settled_let_go(loads, 500ms), KeyLoads::Settings{}.spare_threads);

    const auto fine = ask(loads, SvgRequester::create(), 0, dir / "fine" / "a.png", 5s);
    ASSERT_TRUE(fine.file && fine.file->bytes);
    EXPECT_EQ(std::string(fine.file->bytes->begin(), fine.file->bytes->end()), "fine");
}

// Decks whose loads hang one after another don't hold every thread: another deck's file that
// answers is read once the first hung loads are let go, not after all of them.
TEST(KeyLoads, ADeckWhoseFolderAnswersWaitsAtMostOneStuckRoundBehindHungLoads) {
    testing::TempDir dir;
    const auto file = [&](int deck, int n) {
        return dir / std::to_string(deck) / std::to_string(n) / "hanging" / "key.png";
    };
    for (int deck = 0; deck < 2; ++deck)
        for (int n = 0; n < 5; ++n) testing::write_file(file(deck, n), "picture");
    testing::write_file(dir / "fine" / "a.png", "fine");
    OnHangingFiles hanging(2, 400ms);
    auto& loads = *hanging.loads;

    for (int deck = 0; deck < 2; ++deck) {
        const auto requester = SvgRequester::create();
        for (int n = 0; n < 5; ++n) EXPECT_FALSE(ask(loads, requester, n, file(deck, n), 1ms).file);
    }
    const auto fine = ask(loads, SvgRequester::create(), 0, dir / "fine" / "a.png", 10s);
    ASSERT_TRUE(fine.file && fine.file->bytes);
    // Read after the first hung read of each deck (and perhaps the next one starting), not
    // after rounds of them.
    EXPECT_LE(hanging.files->hanging(), 4) << std::chrono::duration<double, std::milli>(fine.took).count() << " ms";
}

// Loads wait on the file system, not on processors: with the program's settings on a machine
// of one processor, a deck's loads that are slow (not stuck) still run side by side.
TEST(KeyLoads, ADecksSlowLoadsRunSideBySideWhateverTheProcessors) {
    testing::TempDir dir;
    const auto file = [&](int n) { return dir / std::to_string(n) / "hanging" / "key.png"; };
    const int side_by_side = static_cast<int>(KeyLoads::kPlaceAtOnce);
    for (int n = 0; n < side_by_side; ++n) testing::write_file(file(n), "picture");
    const auto files = std::make_shared<HangingFiles>();
    KeyLoads::Settings settings;
    std::thread([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        settings = files->settings();
    }).join();
    settings.stuck_after = 60s;  // slow, never stuck
    struct AnswerAtTheEnd {
        std::shared_ptr<HangingFiles> files;
        ~AnswerAtTheEnd() { files->answer(); }
    };
    KeyLoads loads(std::move(settings));
    const AnswerAtTheEnd answer_at_the_end{files};
    const auto deck = SvgRequester::create();

    std::set<std::uint64_t> keys;
    for (int key = 0; key < side_by_side; ++key) {
        EXPECT_FALSE(ask(loads, deck, key, file(key)).file) << key;
        keys.insert(key);
    }
    EXPECT_TRUE(files->wait_for_hanging(side_by_side));
    files->answer();
    EXPECT_EQ(told_until(*deck, [&](const auto& t) { return t.size() >= keys.size(); }), keys);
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

// A file system whose folders answer when the test lets them, for key loads on a clock the test
// moves: a call in a held folder waits until the folder is let go. Every file is there, ten
// bytes long; `touch` makes a new version of one.
class HeldFolders {
public:
    void hold(const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        held_.insert(folder.string());
    }
    void let_go(const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        held_.erase(folder.string());
        changed_.notify_all();
    }
    void let_all_go() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    void touch(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        ++versions_[path.string()];
    }
    int calls(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(path.string());
        return found == calls_.end() ? 0 : found->second;
    }
    // The calls waiting in held folders: one in a folder let go counts no more from then on,
    // though its thread may not have run yet.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_now();
    }
    // Waits (a few real seconds at most) until `count` calls wait in held folders.
    bool wait_for_waiting(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_now() >= count; });
    }

    std::optional<platform::FileStamp> stamp(const std::filesystem::path& path) {
        enter(path);
        std::lock_guard lock(mutex_);
        const auto version = static_cast<std::int64_t>(versions_[path.string()]);
        return platform::FileStamp{1, std::hash<std::string>{}(path.string()), 10, version, version};
    }
    tl::expected<std::vector<std::uint8_t>, std::string> read(const std::filesystem::path& path, std::uint64_t) {
        enter(path);
        return std::vector<std::uint8_t>(10, 'x');
    }

private:
    void enter(const std::filesystem::path& path) {
        std::unique_lock lock(mutex_);
        ++calls_[path.string()];
        const auto answers = [&] { return !held_.contains(path.parent_path().string()); };
        if (answers()) return;
        const auto in = waiting_in_.insert(path.parent_path().string());
        changed_.notify_all();
        changed_.wait(lock, answers);
        waiting_in_.erase(in);
    }
    int waiting_now() const {
        return static_cast<int>(std::count_if(waiting_in_.begin(), waiting_in_.end(),
                                              [&](const std::string& folder) { return held_.contains(folder); }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<std::string> held_;
    std::map<std::string, int> calls_;
    std::map<std::string, int> versions_;
    std::multiset<std::string> waiting_in_;  // the folder of each call waiting
};

// Waits (`at_most` of real time, without sleeping) until `done` holds.
bool soon(const std::function<bool()>& done, std::chrono::milliseconds at_most = 10s) {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A deck as the key loads see it, remembering every key it was told of.
struct Deck {
    std::shared_ptr<SvgRequester> requester = SvgRequester::create();
    std::set<std::uint64_t> told_tags;

    // Whether key `tag` is told (waiting a few real seconds at most); takes the telling.
    bool told(std::uint64_t tag) {
        struct Woken {
            std::mutex mutex;
            std::condition_variable changed;
            bool woke = false;
        };
        for (;;) {
            const auto seen = requester->arrivals().generation();
            for (const auto t : requester->take_arrived()) told_tags.insert(t);
            if (told_tags.erase(tag) > 0) return true;
            const auto woken = std::make_shared<Woken>();
            const auto id = requester->arrivals().add_waiter(seen, [woken] {
                std::lock_guard lock(woken->mutex);
                woken->woke = true;
                woken->changed.notify_all();
            });
            std::unique_lock lock(woken->mutex);
            if (!woken->changed.wait_for(lock, 10s, [&] { return woken->woke; })) {
                requester->arrivals().remove_waiter(id);
                return false;
            }
        }
    }
};

// Key loads on held folders and a clock the test moves, the process's own while it lives.
struct HeldWorld {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<HeldFolders> files = std::make_shared<HeldFolders>();
    std::shared_ptr<KeyLoads> loads;

    HeldWorld(std::size_t threads, std::size_t spares, std::size_t most_stuck_per_asker) {
        KeyLoads::Settings settings;
        settings.threads = threads;
        settings.spare_threads = spares;
        settings.most_stuck_per_asker = most_stuck_per_asker;
        settings.stuck_after = 500ms;
        settings.clock = clock;
        settings.stamp = [files = files](const std::filesystem::path& path) { return files->stamp(path); };
        settings.read = [files = files](const std::filesystem::path& path, std::uint64_t max) {
            return files->read(path, max);
        };
        loads = std::make_shared<KeyLoads>(std::move(settings));
        install_key_loads(loads);
    }
    ~HeldWorld() {
        files->let_all_go();
        install_key_loads(nullptr);
    }
    HeldWorld(const HeldWorld&) = delete;
    HeldWorld& operator=(const HeldWorld&) = delete;

    // The file's bytes for key `tag` of `deck`, asked as a key drawn now that waits for nothing
    // (or as long as `wait` on the clock the test moves).
    std::optional<FileBytes> ask(Deck& deck, std::uint64_t tag, const std::filesystem::path& path,
                                 std::chrono::nanoseconds wait = 0ns) {
        SvgRequestScope scope(deck.requester, tag);
        const KeyLoadWait now(wait);
        return loads->bytes(path, 1 << 20);
    }
    // Whether the key comes to have its file as a deck's key does: asked, and asked again each
    // time it is told.
    bool have(Deck& deck, std::uint64_t tag, const std::filesystem::path& path) {
        for (int ask_again = 0; ask_again < 4; ++ask_again) {
            if (const auto file = ask(deck, tag, path); file && file->bytes) return true;
            if (!deck.told(tag)) return false;
        }
        return false;
    }
    // Moves the clock past the limit of every load running now; waits until `places` are stuck.
    bool hang(std::size_t places) {
        clock->advance(10s);
        return soon([&] { return loads->stuck() >= places; });
    }
};

// A folder's loads start side by side only while its last load answered, remembered so for a
// while once nothing is asked of it: not after a long quiet, nor when its last load hung.
TEST(KeyLoadsPlaces, AFolderRunsItsLoadsSideBySideOnlyWhileItsLastLoadAnsweredLately) {
    struct Case {
        const char* name;
        bool hung_first;
        std::chrono::minutes quiet;
        std::size_t at_once;
    };
    const Case cases[] = {
        {"answered", false, 0min, KeyLoads::kPlaceAtOnce},
        {"answered, then a long quiet", false, KeyLoads::kAnsweredFor + 1min, 1},
        {"hung, then answered", true, 0min, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldWorld w(4, 16, 4);
        Deck deck;
        if (c.hung_first) {
            w.files->hold("/f");
            EXPECT_FALSE(w.ask(deck, 0, "/f/0.png"));
            ASSERT_TRUE(w.files->wait_for_waiting(1));
            ASSERT_TRUE(w.hang(1));
            w.files->let_go("/f");
            ASSERT_TRUE(soon([&] { return w.loads->stuck() == 0 && w.loads->let_go() == 0; }));
        } else {
            ASSERT_TRUE(w.have(deck, 0, "/f/0.png"));
        }
        ASSERT_TRUE(soon([&] { return w.loads->on_the_threads() == 0; }));
        w.clock->advance(c.quiet);
        w.files->hold("/f");
        for (std::uint64_t key = 1; key <= KeyLoads::kPlaceAtOnce; ++key)
            EXPECT_FALSE(w.ask(deck, key, "/f/" + std::to_string(key) + ".png"));
        ASSERT_TRUE(w.files->wait_for_waiting(static_cast<int>(c.at_once)));
        // Past their limit, the loads running are let go: as many as ran side by side.
        ASSERT_TRUE(w.hang(1));
        EXPECT_TRUE(soon([&] { return w.loads->let_go() >= c.at_once; }));
        EXPECT_EQ(w.loads->let_go(), c.at_once);
    }
}

// A key left out while the threads were crowded (another deck's loads running beside a hung
// one) is told once the crowding ends, here because the running load returned, not only when
// a hung load does.
TEST(KeyLoadsLeftOut, AKeyLeftOutWhileCrowdedIsToldOnceTheCrowdingEnds) {
    HeldWorld w(2, 4, 4);  // crowded from two loads let go or running
    Deck a, b;
    w.files->hold("/hung");
    w.files->hold("/slow");
    EXPECT_FALSE(w.ask(a, 0, "/hung/0.png"));
    ASSERT_TRUE(w.files->wait_for_waiting(1));
    ASSERT_TRUE(w.hang(1));
    EXPECT_FALSE(w.ask(b, 0, "/slow/0.png"));
    ASSERT_TRUE(w.files->wait_for_waiting(2));

    EXPECT_FALSE(w.ask(a, 1, "/fine/1.png"));
    EXPECT_EQ(w.files->calls("/fine/1.png"), 0);
    w.files->let_go("/slow");
    EXPECT_TRUE(w.have(b, 0, "/slow/0.png"));
    EXPECT_TRUE(a.told(1));
    EXPECT_TRUE(w.have(a, 1, "/fine/1.png"));
    EXPECT_EQ(w.loads->stuck(), 1U);
}

// A key of deck B that joined deck A's load of the same file, given up because A came to its
// bound of stuck loads, is told at once: its own bound has room.
TEST(KeyLoadsLeftOut, AKeyThatJoinedAnotherDecksLoadGivenUpUnderThatDecksBoundIsToldAtOnce) {
    HeldWorld w(3, 16, 2);
    Deck a, b;
    w.files->hold("/h1");
    w.files->hold("/h2");
    EXPECT_FALSE(w.ask(a, 0, "/h1/0.png"));
    EXPECT_FALSE(w.ask(a, 1, "/h2/1.png"));
    ASSERT_TRUE(w.files->wait_for_waiting(2));
    EXPECT_FALSE(w.ask(a, 2, "/fine/shared.png"));  // waits for room among a's own
    EXPECT_FALSE(w.ask(b, 0, "/fine/shared.png"));  // joins a's load
    ASSERT_TRUE(w.hang(2));

    EXPECT_TRUE(b.told(0));
    EXPECT_TRUE(w.have(b, 0, "/fine/shared.png"));
    EXPECT_EQ(w.files->waiting(), 2);
}

// Ten decks with three hung folders each don't let go of every thread: a deck whose folder
// answers still has its file, and every key left out is told once its folder answers.
TEST(KeyLoadsLeftOut, DecksWithHungFoldersLeaveAThreadForACleanDeckAndAreToldWhenTheyAnswer) {
    HeldWorld w(4, 16, 4);
    std::vector<Deck> decks(10);
    const auto file = [](std::size_t deck, std::size_t n) {
        return std::filesystem::path("/d" + std::to_string(deck)) / std::to_string(n) / "key.png";
    };
    for (std::size_t d = 0; d < decks.size(); ++d)
        for (std::size_t n = 0; n < 3; ++n) {
            w.files->hold(file(d, n).parent_path());
            EXPECT_FALSE(w.ask(decks[d], n, file(d, n)));
        }
    // Every load given a thread hangs past its limit, round after round, until none is left on
    // the threads.
    for (int round = 0; round < 200 && w.loads->on_the_threads() > 0; ++round) {
        const std::size_t before = w.loads->on_the_threads();
        w.clock->advance(10s);
        (void)soon([&] { return w.loads->on_the_threads() < before; }, 100ms);
    }
    ASSERT_EQ(w.loads->on_the_threads(), 0U);
    EXPECT_LT(w.loads->let_go(), 20U);

    Deck clean;
    EXPECT_TRUE(w.have(clean, 0, "/clean/key.png"));

    w.files->let_all_go();
    for (std::size_t d = 0; d < decks.size(); ++d)
        for (std::size_t n = 0; n < 3; ++n) EXPECT_TRUE(w.have(decks[d], n, file(d, n))) << d << " " << n;
}

// A deck that connects again is the same asker: its loads that hang from before still count
// against its bound, so a third folder isn't tried for it until one of them returns.
TEST(KeyLoadsLeftOut, ADeckThatConnectsAgainKeepsItsBoundOfStuckLoads) {
    HeldWorld w(3, 16, 2);
    w.files->hold("/h1");
    w.files->hold("/h2");
    {
        Deck before{SvgRequester::create("model:serial"), {}};
        EXPECT_FALSE(w.ask(before, 0, "/h1/0.png"));
        EXPECT_FALSE(w.ask(before, 1, "/h2/1.png"));
        ASSERT_TRUE(w.files->wait_for_waiting(2));
        ASSERT_TRUE(w.hang(2));
    }
    Deck again{SvgRequester::create("model:serial"), {}};
    Deck other;
    // Left out at once, however long the key may wait; another deck has the file.
    EXPECT_FALSE(w.ask(again, 2, "/fine/2.png", 10s));
    EXPECT_EQ(w.files->calls("/fine/2.png"), 0);
    EXPECT_TRUE(w.ask(other, 0, "/fine/2.png", 10s));

    w.files->let_go("/h1");
    EXPECT_TRUE(again.told(2));
    EXPECT_TRUE(w.have(again, 2, "/fine/2.png"));
}

// The key loads' promise as a model, run on random asks, hangs, answers, time and decks that
// connect again: every key left out of its file ("for now") is told once the file can be had
// (its folder answers, its deck's bound of stuck loads has room, the threads are no longer
// crowded, a load of another deck it joined is given up), and asking again then, it has the
// file. When a file can be had is judged from what the model knows, erring towards "not yet":
// the loads a deck may hold stuck are at most the files it asked for in each folder held, three
// a folder at most, whichever of its connections asked.
class LoadsModel {
public:
    static constexpr std::size_t kDecks = 3;
    static constexpr std::size_t kFolders = 5;
    static constexpr std::size_t kFilesPerFolder = 3;
    static constexpr std::size_t kThreads = 2;
    static constexpr std::size_t kSpares = 6;
    static constexpr std::size_t kBound = 2;
    static constexpr std::size_t kMostHeld = 3;

    explicit LoadsModel(std::uint32_t seed) : random_(seed), seed_(seed) {}

    void run(int steps) {
        // The threads' clock keeper starts with the first load.
        ASSERT_TRUE(w_.have(decks_[0], 0, path(0)));
        for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
            const auto roll = pick(100);
            if (roll < 25) {
                ask(pick(kDecks), pick(kFolders * kFilesPerFolder));
            } else if (roll < 35) {
                // A page: several keys at once, their loads queued behind one another.
                const std::size_t d = pick(kDecks);
                for (int key = 0; key < 4; ++key) ask(d, pick(kFolders * kFilesPerFolder));
            } else if (roll < 50) {
                ask_as_another(pick(kDecks));
            } else if (roll < 65) {
                ask_told_again(pick(kDecks));
            } else if (roll < 77) {
                if (held_.size() < kMostHeld) hold(pick(kFolders));
            } else if (roll < 87) {
                if (!held_.empty()) let_go(*std::next(held_.begin(), static_cast<long>(pick(held_.size()))));
            } else if (roll < 97) {
                w_.clock->advance(10s);
            } else {
                connect_again(pick(kDecks));
            }
            if (step_ % 15 == 14) check();
        }
        // Every folder answers: every key left out is told, and has its file.
        while (!held_.empty()) let_go(*held_.begin());
        check();
        for (std::size_t d = 0; d < kDecks; ++d) EXPECT_TRUE(owed_[d].empty()) << where(d, 0);
    }

private:
    static std::filesystem::path path(std::size_t file) {
        return std::filesystem::path("/f" + std::to_string(file / kFilesPerFolder)) / (std::to_string(file) + ".png");
    }
    static std::size_t folder_of(std::size_t file) { return file / kFilesPerFolder; }
    std::size_t pick(std::size_t n) { return random_() % n; }
    std::string where(std::size_t deck, std::size_t file) const {
        return "seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + ", deck " +
               std::to_string(deck) + ", file " + std::to_string(file);
    }

    void take_told(std::size_t d) {
        for (const auto tag : decks_[d].requester->take_arrived()) decks_[d].told_tags.insert(tag);
    }
    // Key `file` of deck `d` drawn now, waiting for nothing.
    void ask(std::size_t d, std::size_t file) {
        take_told(d);
        decks_[d].told_tags.erase(file);
        asked_[d][folder_of(file)].insert(file);
        if (const auto had = w_.ask(decks_[d], file, path(file)); had && had->bytes) {
            owed_[d].erase(file);
        } else {
            owed_[d].insert(file);
        }
    }
    // Key of deck `d` showing a file another deck still waits for (decks that show the same
    // pictures), which joins that deck's load while it hasn't run.
    void ask_as_another(std::size_t d) {
        std::vector<std::size_t> files;
        for (std::size_t other = 0; other < kDecks; ++other)
            if (other != d) files.insert(files.end(), owed_[other].begin(), owed_[other].end());
        if (!files.empty()) ask(d, files[pick(files.size())]);
    }
    // The deck draws again the keys it was told of.
    void ask_told_again(std::size_t d) {
        take_told(d);
        const auto told = decks_[d].told_tags;
        for (const auto tag : told) {
            if (owed_[d].contains(tag)) {
                ask(d, tag);
            } else {
                decks_[d].told_tags.erase(tag);
            }
        }
    }
    // The deck connects again: the same asker, whose page's keys ask afresh (what the last
    // connection was left out of is told to no one).
    void connect_again(std::size_t d) {
        decks_[d] = Deck{SvgRequester::create(lasting(d)), {}};
        const auto page = std::exchange(owed_[d], {});
        for (const auto file : page) ask(d, file);
    }
    static std::string lasting(std::size_t d) { return "model deck " + std::to_string(d); }
    void hold(std::size_t folder) {
        held_.insert(folder);
        w_.files->hold("/f" + std::to_string(folder));
    }
    void let_go(std::size_t folder) {
        held_.erase(folder);
        w_.files->let_go("/f" + std::to_string(folder));
    }

    // Waits until nothing moves: no load on the threads, and every thread let go waits in a
    // folder held (those of folders let go have returned). A load that waits in a held folder
    // on a thread of its own is let go by moving the clock past its limit.
    void settle() {
        const auto waiting = [&] { return static_cast<std::size_t>(w_.files->waiting()); };
        for (int round = 0; round < 200; ++round) {
            bool settled = false;
            (void)soon([&] {
                const std::size_t on = w_.loads->on_the_threads();
                const std::size_t let_go = w_.loads->let_go();
                settled = on == 0 && let_go == waiting();
                // Or every load on the threads waits in a held folder: only time moves them on.
                return settled || (on > 0 && waiting() >= on + let_go);
            }, 50ms);
            if (settled) {
                // No load of a folder that answers is left anywhere: what a deck asks there
                // from now on is all it can have stuck there once it is held.
                for (auto& folders : asked_)
                    for (std::size_t f = 0; f < kFolders; ++f)
                        if (!held_.contains(f)) folders[f].clear();
                return;
            }
            w_.clock->advance(10s);
            w_.clock->wait_for_sleepers(1);  // the threads' clock keeper has let them go
        }
        FAIL() << "the loads never settle, " << where(0, 0);
    }

    // The loads deck `d` may hold stuck, and all decks together.
    std::size_t may_hold_stuck(std::size_t d) const {
        std::size_t stuck = 0;
        for (const auto folder : held_) stuck += std::min(asked_[d][folder].size(), KeyLoads::kPlaceAtOnce);
        return stuck;
    }
    std::size_t may_be_stuck() const {
        std::size_t stuck = 0;
        for (const auto folder : held_) {
            std::set<std::size_t> files;
            for (const auto& folders : asked_) files.insert(folders[folder].begin(), folders[folder].end());
            stuck += std::min(files.size(), KeyLoads::kPlaceAtOnce);
        }
        return stuck;
    }

    void check() {
        settle();
        if (::testing::Test::HasFailure()) return;
        // Crowded from this many loads let go or on the threads; a key asking again puts one
        // more on them.
        const std::size_t crowded_from = kSpares - std::min(kSpares, kThreads);
        const bool uncrowded = may_be_stuck() + 1 < crowded_from;
        for (std::size_t d = 0; d < kDecks; ++d) {
            const std::size_t stuck = may_hold_stuck(d);
            if (!(stuck == 0 || (stuck < kBound && uncrowded))) continue;
            const auto owed = owed_[d];
            for (const auto file : owed) {
                if (held_.contains(folder_of(file))) continue;
                EXPECT_TRUE(decks_[d].told(file)) << "never told: " << where(d, file);
                EXPECT_TRUE(w_.have(decks_[d], file, path(file))) << "told, yet not had: " << where(d, file);
                owed_[d].erase(file);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }

    HeldWorld w_{kThreads, kSpares, kBound};
    std::vector<Deck> decks_ = [] {
        std::vector<Deck> decks;
        for (std::size_t d = 0; d < kDecks; ++d) decks.push_back(Deck{SvgRequester::create(lasting(d)), {}});
        return decks;
    }();
    std::mt19937 random_;
    std::uint32_t seed_;
    int step_ = 0;
    std::set<std::size_t> held_;
    // Per deck, the keys (each named by its file) left out "for now" and without their file since.
    std::vector<std::set<std::size_t>> owed_ = std::vector<std::set<std::size_t>>(kDecks);
    // Per deck and folder, the files it asked for since the folder last had no load anywhere.
    std::vector<std::vector<std::set<std::size_t>>> asked_ =
        std::vector<std::vector<std::set<std::size_t>>>(kDecks, std::vector<std::set<std::size_t>>(kFolders));
};

TEST(KeyLoadsModel, EveryKeyLeftOutIsToldOnceItCanHaveItsFile) {
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        LoadsModel(seed).run(60);
        if (HasFailure()) break;
    }
}

// A picture's stamp, once the loads have looked at it, is had without a load; a key drawn
// with it after it is due a look is told when the look finds the file changed.
TEST(KeyLoadsStamps, AKnownStampIsHadAtOnceAndAKeyDrawnWithAChangedOneIsTold) {
    HeldWorld w(2, 4, 4);
    Deck deck;
    const std::filesystem::path file = "/pictures/a.png";
    EXPECT_FALSE(w.loads->known_stamp(file));
    ASSERT_TRUE(w.have(deck, 0, file));
    const int calls = w.files->calls(file);

    // Known: had at once, even with the folder held; nothing asked of it while fresh.
    w.files->hold("/pictures");
    const auto known = [&] {
        SvgRequestScope scope(deck.requester, 0);
        const KeyLoadWait now(0ns);
        return w.loads->known_stamp(file);
    };
    const auto first = known();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(w.files->calls(file), calls);

    // Due a look: the key is drawn with what is known while the folder is looked at.
    w.files->touch(file);
    w.clock->advance(KeyLoads::kStampFresh);
    EXPECT_EQ(known(), first);
    ASSERT_TRUE(w.files->wait_for_waiting(1));
    w.files->let_go("/pictures");
    EXPECT_TRUE(deck.told(0));
    const auto after = known();
    ASSERT_TRUE(after && *after);
    EXPECT_NE(**after, **first);
}

// A picture file's load asks the file system five times (its stamp; the open, stat and read of
// its bytes; its stamp again): a folder each of whose calls takes just under the bound of one
// is slow, not stuck, and its other files' loads go on there.
TEST(KeyLoadsSlow, AFileLoadWhoseEveryCallTakesJustUnderTheBoundIsNotStuck) {
    HeldWorld w(4, 16, 4);
    Deck deck;
    w.files->hold("/slow");
    EXPECT_FALSE(w.ask(deck, 0, "/slow/a.png"));
    EXPECT_FALSE(w.ask(deck, 1, "/slow/b.png"));
    ASSERT_TRUE(w.files->wait_for_waiting(1));
    // Four of its calls have taken 90 % of the bound each; the fifth is under way.
    w.clock->advance(4 * 9 * KeyLoads::Settings{}.stuck_after / 10);
    w.clock->wait_for_sleepers(1);  // the loads' limits kept again
    EXPECT_EQ(w.loads->stuck(), 0U);
    w.files->let_all_go();
    EXPECT_TRUE(deck.told(0));
    EXPECT_TRUE(w.have(deck, 0, "/slow/a.png"));
    EXPECT_TRUE(w.have(deck, 1, "/slow/b.png"));
}

}  // namespace
}  // namespace corvanel::render
