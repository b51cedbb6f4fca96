/*
 * Checks how profiles are listed, loaded, saved and named, mostly with real files in a temporary
 * directory that each test makes for itself. The loading tests write files, load the folder and
 * compare the profiles with the messages gathered on the way; a reload is handed the profiles of
 * the load before it, and a broken file's last good copy comes from there. The saving tests pass a
 * callback that runs once the temporary file is written and before it replaces the target, so they
 * can inspect, fail or kill a save at that moment. The starter goes through a FileWriter, whose
 * write has to settle before its result is looked at.
 */
#include "profiles/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "profiles/profile_json.h"
#include "temp_dir.h"

namespace corvanel::profiles {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// A small profile file: one page named `page`, whose key 0 is titled `title`.
std::string profile_text(std::string_view name, std::string_view title = "A") {
    // Doubled braces are fmt's way to write a literal one. Both arguments go in without JSON
    // escaping: a quote or backslash in them would break the text, and a byte that isn't UTF-8
    // reaches the file unchanged, which the Latin-1 test relies on.
    return fmt::format(
        R"({{"name": "{}", "device": "d", "pages": [{{"name": "Main", "keys": {{"0": {{"title": "{}"}}}}}}]}})",
        name, title);
}

std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    // native() gives the name's own bytes with no conversion, and the order is kept, so comparing
    // the result checks the order too.
    for (const auto& p : paths) names.push_back(p.filename().native());
    return names;
}

std::vector<std::string> names_of(const std::vector<Profile>& profiles) {
    std::vector<std::string> names;
    for (const auto& p : profiles) names.push_back(p.name);
    return names;
}

// By bytes 'C' (0x43) comes before 'a' (0x61), and "a.b.json" before "a.json" because 'b' is less
// than 'j'. The suffix must match in case and stand at the very end, and a bare ".json" doesn't
// count.
TEST(ListProfileFiles, TakesExactlyTheJsonNamesInByteOrder) {
    TempDir dir;
    for (const char* name : {"b.json", "C.json", "a.json", "a.b.json", "notes.JSON", ".json", "x.json.tmp",
                             "a.jsonx", "json", "plain"}) {
        write_file(dir / name, "{}");
    }
    fs::create_directory(dir / "old.json");  // listed: the entry's type isn't looked at
    EXPECT_EQ(file_names(list_profile_files(dir.path())),
              (std::vector<std::string>{"C.json", "a.b.json", "a.json", "b.json", "old.json"}));
}

TEST(ListProfileFiles, AFolderThatCannotBeListedHasNoFiles) {
    TempDir dir;
    // A missing folder gives the same empty list as one without profiles, so a caller can't tell
    // the two apart by the result.
    EXPECT_TRUE(list_profile_files(dir / "missing").empty());
    write_file(dir / "only.json.tmp", "{}");  // a leftover temporary file is no profile
    EXPECT_TRUE(list_profile_files(dir.path()).empty());
}

struct LoadFixture : ::testing::Test {
    TempDir dir;
    std::vector<std::string> messages;

    // With no arguments this is the load at start-up: nothing to fall back on and no plugin
    // actions mapped. To test a reload, pass the result of the load before.
    std::vector<Profile> load(const std::vector<Profile>& previous = {},
                              const PluginActionMap& mapping = no_plugin_actions()) {
        // Cleared first, so that `messages` holds what the latest load reported and the tests can
        // count on its size and indexes.
        messages.clear();
        return load_profiles(dir.path(), previous, messages, mapping);
    }
};

TEST_F(LoadFixture, LoadsEveryFileInOrderAndRemembersItsFile) {
    // Written in the reverse of the expected order, so the result can't come out right merely by
    // following the order of creation.
    write_file(dir / "b.json", profile_text("Same"));
    write_file(dir / "a.json", profile_text("Same"));  // equal names don't matter
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].file, "a.json");
    EXPECT_EQ(loaded[1].file, "b.json");
    EXPECT_TRUE(messages.empty());
}

// The letters a to g at the front of the names fix the order of the files, and with it the order
// of the messages compared below.
TEST_F(LoadFixture, EachUnusableFileGivesOneMessageAndTheOthersStillLoad) {
    // Has no "device". The expected message is taken from profile_from_text itself, so this test
    // doesn't tie down the parser's wording.
    const std::string not_a_profile = R"({"name": "X", "pages": []})";
    write_file(dir / "a-good.json", profile_text("Good"));
    write_file(dir / "b-empty.json", R"({"name": "E", "device": "d", "pages": []})");
    // A lone 0xE9 is é in Latin-1; in UTF-8 it opens a three-byte sequence, which the quote after
    // it breaks off.
    write_file(dir / "c-latin1.json", profile_text("Caf\xE9"));
    write_file(dir / "d-reader.json", not_a_profile);
    fs::create_directory(dir / "e-folder.json");
    // Opening a FIFO to read normally blocks until someone opens it to write, and here nobody
    // does.
    ASSERT_EQ(::mkfifo((dir / "f-fifo.json").c_str(), 0600), 0);  // must not hang the load
    write_file(dir / "g-huge.json", "");
    // Growing the empty file sets its size without the test having to write that many bytes; it
    // ends up one byte over the limit.
    fs::resize_file(dir / "g-huge.json", kMaxProfileFileBytes + 1);

    auto loaded = load();
    EXPECT_EQ(names_of(loaded), std::vector<std::string>{"Good"});
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "b-empty.json: has no pages",
                            "c-latin1.json: stream did not contain valid UTF-8",
                            "d-reader.json: " + profile_from_text(not_a_profile).error(),
                            "e-folder.json: Is a directory",
                            "f-fifo.json: Not a regular file",
                            "g-huge.json: File too large",
                        }));
}

TEST_F(LoadFixture, ABrokenFileKeepsItsLastGoodVersionUntilItIsMended) {
    write_file(dir / "a.json", profile_text("First", "old"));
    write_file(dir / "b.json", "{");
    write_file(dir / "c.json", profile_text("Third"));

    // At start there is nothing to fall back on: b.json is missing, without the suffix.
    auto loaded = load();
    EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"First", "Third"}));
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // parser's own words open.
    EXPECT_EQ(messages[0].rfind("b.json: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[0].find("last version"), std::string::npos);

    // a.json breaks: its last good copy stays in its place, with the suffix.
    write_file(dir / "a.json", R"({"name": "First", "device": "d", "pages": []})");
    loaded = load(loaded);
    EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"First", "Third"}));
    EXPECT_EQ(loaded[0].pages[0].keys.at(0).title, "old");
    EXPECT_EQ(loaded[0].file, "a.json");
    // a.json sorts before b.json, which is still broken too, so its message is the first.
    EXPECT_EQ(messages[0], "a.json: has no pages (using the last version that worked)");

    // Still broken on the next reload: the kept copy is offered again and kept again.
    loaded = load(loaded);
    // `loaded` now holds the kept copy and no freshly read one, so that copy must still carry its
    // file name to be matched a second time.
    EXPECT_EQ(loaded[0].pages[0].keys.at(0).title, "old");

    // Mended: the new version replaces the kept one.
    write_file(dir / "a.json", profile_text("First", "new"));
    loaded = load(loaded);
    EXPECT_EQ(loaded[0].pages[0].keys.at(0).title, "new");
    ASSERT_EQ(messages.size(), 1u);  // only b.json's

    // A file that is gone leaves nothing behind.
    fs::remove(dir / "a.json");
    // The profiles passed in still include First, but a kept copy is used only for a file that is
    // there and fails to load.
    EXPECT_EQ(names_of(load(loaded)), std::vector<std::string>{"Third"});
}

TEST_F(LoadFixture, ANameThatIsNotUtf8KeepsItsBytesForTheFile) {
    // 0xFF occurs nowhere in valid UTF-8. The hex escape ends at the dot, which is no hex digit.
    const std::string raw = "Pro\xFF.json";
    write_file(dir / raw, profile_text("Raw"));
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].file, raw);

    // Saving it back reaches the same file rather than a second one.
    ASSERT_TRUE(save_profile_file(dir / loaded[0].file, loaded[0]));
    EXPECT_EQ(list_profile_files(dir.path()).size(), 1u);

    // Broken, the kept copy is found by those bytes; the message shows U+FFFD.
    write_file(dir / raw, "[");
    loaded = load(loaded);
    EXPECT_EQ(names_of(loaded), std::vector<std::string>{"Raw"});
    ASSERT_EQ(messages.size(), 1u);
    // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character in the
    // message, while the profile's `file` keeps the raw byte.
    EXPECT_EQ(messages[0].rfind("Pro\xEF\xBF\xBD.json: ", 0), 0u) << messages[0];
}

// Knows a single action; for others it gives nullopt, which leaves the action unsupported, as key
// 1 shows below.
class FromMap final : public PluginActionMap {
public:
    std::optional<Action> map_plugin_action(std::string_view from) const override {
        if (from == "com.other.mute") return Action(Action::Media{MediaKey::Mute});
        return std::nullopt;
    }
};

TEST_F(LoadFixture, MapsOnlyTheKeysOwnUnsupportedActionsInMemory) {
    // The same mappable action stands in four places, so only its place can decide whether it is
    // mapped: the key's own action is, while the hold action, the toggle's action and the
    // trigger's are not.
    const std::string text = R"({"name": "I", "device": "d", "pages": [{"name": "P", "keys": {
        "0": {"action": {"type": "unsupported", "from": "com.other.mute"},
              "holdAction": {"type": "unsupported", "from": "com.other.mute"},
              "toggle": {"action": {"type": "unsupported", "from": "com.other.mute"}}},
        "1": {"action": {"type": "unsupported", "from": "com.other.unknown"}}}}],
        "triggers": [{"when": {"on": "shown"}, "action": {"type": "unsupported", "from": "com.other.mute"}}]})";
    write_file(dir / "i.json", text);
    auto loaded = load({}, FromMap{});
    ASSERT_EQ(loaded.size(), 1u) << (messages.empty() ? "" : messages[0]);
    const Action unsupported = Action::Unsupported{"com.other.mute"};
    const auto& keys = loaded[0].pages[0].keys;
    EXPECT_EQ(keys.at(0).action, Action(Action::Media{MediaKey::Mute}));
    EXPECT_EQ(keys.at(0).hold_action, unsupported);
    EXPECT_EQ(keys.at(0).toggle->action, unsupported);
    EXPECT_EQ(keys.at(1).action, Action(Action::Unsupported{"com.other.unknown"}));
    EXPECT_EQ(loaded[0].triggers[0].action, unsupported);
    // The mapping must not reach the disk: the file still has the exact text written above.
    EXPECT_EQ(read_file(dir / "i.json"), text);
}

struct SaveFixture : ::testing::Test {
    TempDir dir;
    Profile profile(std::string_view name, std::string_view title) {
        // Made by parsing, so the tests save a profile such as a load would give. The limits of
        // profile_text on quotes and backslashes hold here too.
        auto p = profile_from_text(profile_text(name, title));
        EXPECT_TRUE(p) << p.error();
        return *p;
    }
};

TEST_F(SaveFixture, WritesTheTemporaryFileFirstThenReplacesTheTarget) {
    const fs::path target = dir / "Work.json";
    write_file(target, "old text");
    const Profile work = profile("Work", "new");
    // Set inside the callback. Without it, a save that never called the callback would skip the
    // checks in there and still pass.
    bool checked = false;
    auto saved = save_profile_file(target, work, [&]() -> tl::expected<void, std::string> {
        EXPECT_EQ(read_file(dir / "Work.json.tmp"), *profile_to_text(work));
        EXPECT_EQ(read_file(target), "old text");
        checked = true;
        return {};
    });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(checked);
    EXPECT_EQ(read_file(target), *profile_to_text(work));
    // The temporary file became the target, so nothing is left under its name.
    EXPECT_FALSE(fs::exists(dir / "Work.json.tmp"));
}

// A save doesn't create the missing folder; it reports the system's error after the full path of
// the target.
TEST_F(SaveFixture, FailsWithThePathWhenTheFolderIsMissing) {
    const fs::path target = dir / "missing" / "Work.json";
    auto saved = save_profile_file(target, profile("Work", "x"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Couldn't save " + target.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(SaveFixture, ASaveCutShortBeforeTheRenameLeavesTheOldFileWhole) {
    const fs::path target = dir / "Work.json";
    const Profile old_profile = profile("Work", "old");
    ASSERT_TRUE(save_profile_file(target, old_profile));
    const std::string old_text = read_file(target);

    auto failed = save_profile_file(target, profile("Work", "new"), [] {
        // tl::unexpect builds the error in place. The save passes this text on after its own
        // "Couldn't save" and the path.
        return tl::expected<void, std::string>(tl::unexpect, "cut short");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn't save " + target.string() + ": cut short");
    EXPECT_EQ(read_file(target), old_text);

    // The same with the process really dying at that moment.
    EXPECT_EXIT((void)save_profile_file(target, profile("Work", "newer"),
                                        []() -> tl::expected<void, std::string> { ::_exit(3); }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(target), old_text);

    // The leftover temporary file is no profile, and the old one loads whole.
    std::vector<std::string> messages;
    auto loaded = load_profiles(dir.path(), {}, messages, no_plugin_actions());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].pages, old_profile.pages);
    EXPECT_TRUE(messages.empty());

    // The next save goes through over the leftover.
    ASSERT_TRUE(save_profile_file(target, profile("Work", "next")));
    EXPECT_EQ(read_file(target), *profile_to_text(profile("Work", "next")));
}

// All four threads save to one target and so share one temporary name; without turns, one could
// write into or rename the file another is still filling.
TEST_F(SaveFixture, SavesOfOneFileTakeTurns) {
    const fs::path target = dir / "Busy.json";
    std::vector<std::string> texts;
    std::vector<Profile> profiles;
    for (int i = 0; i < 4; ++i) {
        // Titles of 200 a's, 400 b's, 600 c's and 800 d's: a mixture of two saves, or a short text
        // with the tail of a longer one, would equal none of the expected texts.
        profiles.push_back(profile("Busy", std::string(200 * (i + 1), static_cast<char>('a' + i))));
        texts.push_back(*profile_to_text(profiles.back()));
    }
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (const auto& p : profiles) {
        // Each thread has its own copy of the profile. `target` and `failures` are shared by
        // reference, which holds because the threads are joined before either goes away.
        savers.emplace_back([&, p] {
            for (int round = 0; round < 25; ++round) {
                if (!save_profile_file(target, p)) ++failures;
            }
        });
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread saves last is left open, so any of the four texts will do, as long as it is
    // whole.
    EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(target)), texts.end());
}

// Each save here starts while the one before it is held just before it replaces its file,
// all on one thread: 33 files at once, so had saves of different files shared any set of 32
// locks or fewer, two of them would share one and the innermost save would wait forever.
TEST_F(SaveFixture, ASaveNeverWaitsForASaveOfAnotherFile) {
    constexpr int kFiles = 33;
    std::vector<std::string> saved;
    // A std::function rather than a plain lambda, because the body calls itself through the
    // captured name.
    std::function<void(int)> save_from = [&](int i) {
        // Ends the nesting: the callback of save 32 calls this with 33, returns at once, and the
        // saves then finish from the innermost outwards.
        if (i == kFiles) return;
        const std::string name = fmt::format("{}.json", i);
        auto result = save_profile_file(dir / name, profile(name, "x"), [&]() -> tl::expected<void, std::string> {
            save_from(i + 1);
            return {};
        });
        EXPECT_TRUE(result) << name;
        saved.push_back(name);
    };
    save_from(0);
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(kFiles));
    // Save 0 began first and finished last, and its file must still hold its own profile after the
    // 32 saves inside it.
    EXPECT_EQ(profile_from_text(read_file(dir / "0.json"))->name, "0.json");
}

// Writes the starter on a writer of the computer's disk, and gives what the writer reported.
std::vector<std::string> write_starter(const fs::path& folder) {
    std::vector<std::string> reported;
    // The writer's callback appends to `reported`, which is declared before the writer and so
    // outlives it.
    platform::FileWriter files(platform::disk_writes(), nullptr,
                               [&](std::string_view line) { reported.emplace_back(line); });
    write_starter_profile(files, folder);
    // Waits for the write to end; returning earlier could miss a message or let a test look for a
    // file that isn't there yet.
    EXPECT_TRUE(files.settle(std::chrono::minutes(1), platform::system_clock().monotonic_now() + std::chrono::minutes(1)));
    return reported;
}

TEST(StarterProfile, NeverWritesOverAFileOfItsName) {
    // Start-up writes the starter when the folder seems empty, which it also seems when it
    // can't be listed: what the user keeps under that name stays.
    TempDir dir;
    // This text has neither a device nor pages, so the file is kept because of its name, whether
    // or not it would load.
    write_file(dir / "starter.json", "{\"name\":\"Mine\"}");
    EXPECT_EQ(write_starter(dir.path()),
              std::vector<std::string>{"Couldn't save " + (dir / "starter.json").string() +
                                       ": a file of that name is there already"});
    EXPECT_EQ(read_file(dir / "starter.json"), "{\"name\":\"Mine\"}");
    EXPECT_FALSE(fs::exists(dir / "starter.json.tmp"));
}

TEST(StarterProfile, IsWrittenIntoANewFolderAndLoadsWhole) {
    TempDir dir;
    // Two levels are missing. Writing the starter creates them, whereas save_profile_file fails in
    // a missing folder.
    const fs::path folder = dir / "new" / "profiles";
    EXPECT_TRUE(write_starter(folder).empty());
    const std::string text = read_file(folder / "starter.json");
    EXPECT_EQ(text, starter_profile_text());
    EXPECT_EQ(text.back(), '\n');

    std::vector<std::string> messages;
    auto loaded = load_profiles(folder, {}, messages, no_plugin_actions());
    ASSERT_EQ(loaded.size(), 1u) << (messages.empty() ? "" : messages[0]);
    const Profile& starter = loaded[0];
    EXPECT_EQ(starter.name, "Starter");
    EXPECT_EQ(starter.device, "ajazz-akp153e-rev2");
    EXPECT_EQ(starter.file, "starter.json");
    // The one start-up keeps in memory while the file is written is the one that loads.
    const Profile in_memory = starter_profile();
    EXPECT_EQ(in_memory.file, starter.file);
    EXPECT_EQ(in_memory.stamp, starter.stamp);
    EXPECT_EQ(profile_to_text(in_memory), profile_to_text(starter));
    EXPECT_FALSE(starter.pack);
    EXPECT_TRUE(starter.apps.empty());
    EXPECT_TRUE(starter.triggers.empty());
    ASSERT_EQ(starter.pages.size(), 2u);
    const auto& main = starter.pages[0];
    const auto& more = starter.pages[1];
    EXPECT_EQ(main.name, "Main");
    EXPECT_EQ(more.name, "More");
    EXPECT_EQ(main.keys.size(), 17u);
    EXPECT_EQ(more.keys.size(), 5u);
    EXPECT_FALSE(more.keys.contains(4));

    EXPECT_EQ(main.keys.at(8).title, "Monitor");
    // U+2212 is the true minus sign, not the hyphen on the keyboard.
    EXPECT_EQ(main.keys.at(12).title, "Vol \u2212");
    EXPECT_EQ(main.keys.at(12).color, "#3D2C12");
    EXPECT_EQ(main.keys.at(12).action, Action(Action::Media{MediaKey::VolumeDown}));
    EXPECT_EQ(main.keys.at(16).title, "More \u203A");
    EXPECT_EQ(main.keys.at(16).action, Action(Action::Page{"next"}));
    EXPECT_EQ(more.keys.at(0).title, "\u2039 Back");
    EXPECT_EQ(more.keys.at(0).action, Action(Action::Page{"Main"}));
    // Key 11 has only its title.
    Key corvanel;
    corvanel.title = "Corvanel";
    // Comparing the whole key also catches a colour, icon or action set by mistake, which a check
    // of the title alone would let through.
    EXPECT_EQ(main.keys.at(11), corvanel);
}

TEST(SanitizeFileName, ReplacesTheNineCharactersAndNeverMakesAPath) {
    // Besides the nine characters, a NUL becomes "_" too; its case gives the length 7, or the
    // string would end at "nul". An empty name, "." and ".." are changed because they can't name a
    // file, while "..." can and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a<b>:c", "a_b__c"},
        {"\u00DCn\u00EFc\u00F6d\u00E9?", "\u00DCn\u00EFc\u00F6d\u00E9_"},
        {"x\"y/z\\w|v?u*", "x_y_z_w_v_u_"},
        {" .dots and spaces. ", " .dots and spaces. "},
        {"tab\tstays", "tab\tstays"},
        {"../up", ".._up"},
        {std::string("nul\0cut", 7), "nul_cut"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_file_name(in), out) << in;
        // Ties the two functions together: whatever goes in, the sanitized name must be one that
        // is_plain_file_name accepts.
        EXPECT_TRUE(is_plain_file_name(sanitize_file_name(in))) << in;
    }
}

TEST(IsPlainFileName, RefusesWhatWouldLeaveTheFolder) {
    for (const char* name : {"", ".", "..", "a/b", "/abs", "../x"})
        EXPECT_FALSE(is_plain_file_name(name)) << name;
    // The explicit length keeps the NUL inside the string; without it the name would be just "a",
    // which is accepted below.
    EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));
    // Only a name that is exactly "." or ".." is refused for its dots, so ".hidden" and "..x"
    // pass.
    for (const char* name : {"a", ".hidden", "..x", "a b", "Dark theme"})
        EXPECT_TRUE(is_plain_file_name(name)) << name;
}

}  // namespace
}  // namespace corvanel::profiles
