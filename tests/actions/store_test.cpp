/*
 * Checks how stored counters and clip slots are read from the data folder and then remembered.
 * Files are put in place first, because the first lookup of a name settles its value: later
 * changes on disk go unseen. Unreadable counters become 0, and unreadable clips become no text.
 */
#include "actions/store.h"

#include <gtest/gtest.h>

#include "world.h"

namespace corvanel::actions {
namespace {

using testing::World;
using testing::write_file;

TEST(Store, CountersReadTheirFileOnceAndFallBackToZero) {
    World world;
    const auto folder = world.dir / "data" / "counters";
    // "huge" is one past the int64 maximum, "signs" has one sign too many, and \xff can't occur in
    // UTF-8.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"takes", " 41\n"}, {"plus", "+7"}, {"minus", "-12"}, {"huge", "9223372036854775808"},
        {"words", "seven"}, {"empty", ""},  {"signs", "+-1"}, {"bad utf8", "1\xff"},
        {"a:b", "3"},
    };
    for (const auto& [name, text] : files) {
        const auto path = store_file_path(*world.shared, "counters", name);
        ASSERT_TRUE(path);
        write_file(*path, text);
    }
    EXPECT_EQ(store_file_path(*world.shared, "counters", "a:b"), folder / "a_b.txt");
    EXPECT_EQ(store_file_path(*world.shared, "counters", "  takes "), folder / "takes.txt");
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"takes", 41}, {"plus", 7},  {"minus", -12},  {"huge", 0}, {"words", 0},
        {"empty", 0},  {"signs", 0}, {"bad utf8", 0}, {"a:b", 3},  {"never written", 0},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(counter_value(*world.shared, name), value) << name;

    // Read once: the map answers from now on.
    write_file(folder / "takes.txt", "100");
    EXPECT_EQ(counter_value(*world.shared, "takes"), 41);
    // Written as a subtraction because 9223372036854775808 without its sign doesn't fit in an
    // int64 literal.
    EXPECT_EQ(format_counter(-9223372036854775807 - 1), "-9223372036854775808");
}

TEST(Store, ClipSlotsHoldTheirTextOrNothing) {
    World world;
    write_file(world.dir / "data" / "clips" / "1.txt", "line one\r\nline two");
    // \xc3 opens a two-byte UTF-8 character, but \x28 can't continue it.
    write_file(world.dir / "data" / "clips" / "2.txt", "\xc3\x28");
    std::filesystem::create_directories(world.dir / "data" / "clips" / "3.txt");
    EXPECT_EQ(clip_text(*world.shared, "1"), "line one\r\nline two");
    EXPECT_EQ(clip_text(*world.shared, "2"), std::nullopt);
    EXPECT_EQ(clip_text(*world.shared, "3"), std::nullopt);
    EXPECT_EQ(clip_text(*world.shared, "4"), std::nullopt);
    // Slot 4 was already looked up and found empty, and that answer is kept too.
    write_file(world.dir / "data" / "clips" / "4.txt", "late");
    EXPECT_EQ(clip_text(*world.shared, "4"), std::nullopt);
}

}  // namespace
}  // namespace corvanel::actions
