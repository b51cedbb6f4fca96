// Counters, clip slots and multi-step sequences with their files in a temporary folder.
#include "actions/sequences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <limits>

#include "actions/executor.h"
#include "actions/store.h"
#include "desktop_world.h"
#include "files_written.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using platform::Input;
using platform::KeyInput;
using profiles::Action;
using testing::action;
using testing::FakeDesktop;
using testing::World;

// The two ends of the 64-bit range, where one more step has to stop instead of wrapping round.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

std::filesystem::path data(const World& w) {
    return w.shared->paths().data_folder;
}

// Creates the parent folders first, since ofstream doesn't. Binary mode keeps "\r\n" as it is, and
// the unnamed stream is closed at the end of its statement, so the text is on disk when this
// returns.
void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Counters, ReadTheirFileOnceAndCountMalformedAsZero) {
    // White space around the number and a plus sign are accepted. 9223372036854775808 is one more
    // than an int64 holds, and it counts as malformed rather than being cut to the maximum.
    const std::pair<const char*, std::int64_t> cases[] = {
        {" 41\r\n", 41}, {"+7", 7}, {"-3", -3}, {"4.5", 0}, {"", 0}, {"9223372036854775808", 0}, {"1 2", 0},
    };
    for (const auto& [text, value] : cases) {
        // A fresh world for each case: once read, a counter is answered from memory, so a shared
        // world would go on giving the first case's 41.
        World w;
        write(data(w) / "counters" / "c.txt", text);
        EXPECT_EQ(counter_value(*w.shared, "c"), value) << text;
    }
}

TEST(Counters, ChangesSaturateAndAreWrittenToTheSharedFile) {
    struct Case {
        std::int64_t start;
        profiles::CounterChange change;
        std::int64_t step;
        std::int64_t want;
    };
    // Subtracting -1 from kMax is an addition, so both operations have to stop at both ends. Reset
    // ignores its step: 12 becomes 0, not 1.
    const Case cases[] = {
        {kMax, profiles::CounterChange::Add, 1, kMax},
        {kMin, profiles::CounterChange::Subtract, 1, kMin},
        {5, profiles::CounterChange::Add, -2, 3},
        {kMin, profiles::CounterChange::Add, -1, kMin},
        {kMax, profiles::CounterChange::Subtract, -1, kMax},
        {12, profiles::CounterChange::Reset, 1, 0},
    };
    for (const auto& c : cases) {
        World w;
        // The name " a/b " is trimmed and its slash becomes an underscore, which gives a_b.txt.
        write(data(w) / "counters" / "a_b.txt", std::to_string(c.start));
        update_counter(*w.shared, {" a/b ", c.change, c.step});
        EXPECT_EQ(counter_value(*w.shared, " a/b "), c.want);
        // Changes reach the disk through a writer, so the file is compared only after the pending
        // writes are done.
        ASSERT_TRUE(testing::files_written(*w.shared));
        EXPECT_EQ(testing::read_file(data(w) / "counters" / "a_b.txt"), std::to_string(c.want));
    }
    // "a_b" shares the file but has its own entry in the map.
    World w;
    update_counter(*w.shared, {"a/b", profiles::CounterChange::Add, 5});
    // Read from the file once it holds the other name's value.
    ASSERT_TRUE(testing::files_written(*w.shared));
    EXPECT_EQ(counter_value(*w.shared, "a_b"), 5);
    update_counter(*w.shared, {"a_b", profiles::CounterChange::Add, 1});
    // The two entries now differ: "a_b" went from 5 to 6 while "a/b" still holds 5 in memory. The
    // file has whatever was written last, here 6.
    EXPECT_EQ(counter_value(*w.shared, "a/b"), 5);
    ASSERT_TRUE(testing::files_written(*w.shared));
    EXPECT_EQ(testing::read_file(data(w) / "counters" / "a_b.txt"), "6");
}

TEST(Counters, PressesAtTheSameMomentLoseNoIncrement) {
    World w;
    // 4 threads with 25 presses each must give exactly 100. If two presses read the same old
    // value, the total would fall short.
    constexpr int kThreads = 4, kPresses = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPresses; ++i)
                run_action(w.shared, Action::Counter{"hits", profiles::CounterChange::Add, 1});
        });
    }
    // Joining first makes the total final, and it keeps w, which the threads hold by reference,
    // alive while they run.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter_value(*w.shared, "hits"), kThreads * kPresses);
    ASSERT_TRUE(testing::files_written(*w.shared));
    EXPECT_EQ(testing::read_file(data(w) / "counters" / "hits.txt"), std::to_string(kThreads * kPresses));
}

TEST(Counters, WithoutADataFolderChangeInMemoryAndSaySo) {
    // This world only supplies the log folder. The counters go to the second shared state below,
    // whose empty paths give it no data folder.
    World w;
    auto shared = std::make_shared<core::Shared>(core::SharedPaths{}, core::SharedSignals{},
                                                 core::MainBlock{}, std::make_shared<testing::QuietOutlet>());
    update_counter(*shared, {"n", profiles::CounterChange::Add, 2});
    EXPECT_EQ(counter_value(*shared, "n"), 2);
    EXPECT_EQ(w.log(), (std::vector<std::string>{"Counters have nowhere to go"}));
}

// A world whose action state uses the fake desktop, so clip_thread works on desk.clipboard and its
// key presses are collected in desk.input.
struct ClipWorld : World {
    FakeDesktop desk;
    ClipWorld() { shared->action().desktop = desk.desktop(); }
};

TEST(Clips, KeepingWritesAPrivateFileAndPastingPressesCtrlV) {
    ClipWorld w;
    // The last argument chooses the direction: true keeps the clipboard's text in the slot, false
    // pastes the slot. Pasting an empty slot only logs a hint.
    clip_thread("s", w.shared, false);
    EXPECT_EQ(w.log(), (std::vector<std::string>{
                           "Nothing is kept in it yet: hold the key to keep what's on the clipboard"}));
    w.desk.clipboard->put("line one\r\nline two\n");
    clip_thread("s", w.shared, true);
    const auto file = data(w) / "clips" / "s.txt";
    ASSERT_TRUE(testing::files_written(*w.shared));
    EXPECT_EQ(testing::read_file(file), "line one\r\nline two\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The file must have exactly mode 0600. For the folder it is enough that group and others have
    // no rights at all.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // Other text goes on the clipboard first, so that finding the kept text there afterwards
    // proves that pasting put it back.
    w.desk.clipboard->put("something else");
    clip_thread("s", w.shared, false);
    EXPECT_EQ(w.desk.clipboard->held(), "line one\r\nline two\n");
    // A single call with all four events: Ctrl goes down before V and comes up after it.
    const std::vector<std::vector<Input>> ctrl_v{
        {KeyInput{0x11, 0, 0}, KeyInput{0x56, 0, 0}, KeyInput{0x56, 0, 2}, KeyInput{0x11, 0, 2}}};
    EXPECT_EQ(w.desk.input->calls(), ctrl_v);
}

TEST(Clips, KeepingWithoutTextOrWithABusyClipboardLeavesTheSlot) {
    ClipWorld w;
    write(data(w) / "clips" / "s.txt", "old");
    clip_thread("s", w.shared, true);
    // The first attempt found a clipboard without text, the second finds one that can't be opened.
    // Each logs its own reason, and neither touches the slot in memory or its file.
    w.desk.clipboard->make_busy("Another app is holding the clipboard");
    clip_thread("s", w.shared, true);
    EXPECT_EQ(w.log(), (std::vector<std::string>{"The clipboard has no text to keep",
                                                 "Another app is holding the clipboard"}));
    EXPECT_EQ(clip_text(*w.shared, "s"), "old");
    EXPECT_EQ(testing::read_file(data(w) / "clips" / "s.txt"), "old");
}

TEST(Sequences, StepsRunInOrderWithWaitsOnTheClock) {
    World w;
    // Text and hotkey steps are handed on through this channel, while waits and counter changes
    // are carried out by the sequence's own thread.
    auto [jobs, receiver] = base::make_channel<Action>();
    w.shared->action().jobs = std::move(jobs);
    auto runner = std::async(std::launch::async, [&] {
        multi_step_thread(
            {Action::Text{"hi"}, Action::Wait{500}, Action::Counter{"n", profiles::CounterChange::Add, 1},
             action(R"({"type":"hotkey","chords":[["Enter"]]})")},
            w.shared);
    });
    // Once the runner sleeps on the manual clock, the text step has been sent and the counter step
    // not yet reached. Advancing earlier could miss the sleeper and leave the runner waiting.
    w.clock->wait_for_sleepers(1);
    auto first = receiver.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Action(Action::Text{"hi"}));
    EXPECT_EQ(counter_value(*w.shared, "n"), 0);  // still waiting
    w.clock->advance(500ms);
    runner.get();
    EXPECT_EQ(counter_value(*w.shared, "n"), 1);
    // Drops the last sender, so that the final receive comes back empty instead of waiting for
    // another job.
    w.shared->action().jobs = base::Sender<Action>{};
    auto second = receiver.receive();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<Action::Hotkey>(*second));
    EXPECT_FALSE(receiver.receive());
}

}  // namespace
}  // namespace corvanel::actions
