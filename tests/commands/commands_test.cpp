// The profile, Claude Code and application families through the dispatcher: each
// command's answers and sentences, what ends in "changed", and the files they write.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "core/profiles_reload.h"
#include "core/settings_file.h"
#include "editor_world.h"
#include "hooked_mapping.h"
#include "log/log.h"
#include "platform/window/window_headless.h"
#include "profiles/storage.h"
#include "platform/base/manual_clock.h"
#include "stand_in_disk.h"
#include "log_reading.h"

namespace corvanel::testing {
namespace {

namespace fs = std::filesystem;

// deck-a (2 × 3) with the profiles Work and Home, both on disk; deck-a shows Work.
struct Seeded : EditorWorld {
    // `files`: the writer of the program's files; none: the process's own.
    explicit Seeded(std::shared_ptr<platform::FileWriter> files = {}) : EditorWorld(block(), std::move(files)) {
        for (const auto& p : shared->lock()->profile_list) {
            EXPECT_TRUE(profiles::save_profile_file(data / "profiles" / p.file, p));
        }
    }
    static core::MainBlock block() {
        core::MainBlock main;
        main.device_models = {test_model("deck-a", 2, 3)};
        main.profile_list = {test_profile("Work", "deck-a", "Work.json"), test_profile("Home", "deck-a", "Home.json")};
        main.showing = {{"deck-a", "Work"}};
        return main;
    }
    std::vector<std::string> names_and_files() {
        std::vector<std::string> out;
        for (const auto& p : shared->lock()->profile_list) out.push_back(p.name + "@" + p.file);
        return out;
    }
};

constexpr std::string_view kWork = R"({"name":"Work","device":"deck-a","pages":[{"name":"Main","keys":{}}]})";

std::string profile_args(std::string_view name, std::string_view old_name = "") {
    std::string args = "{";
    if (!old_name.empty()) args += R"("oldName":")" + std::string(old_name) + R"(",)";
    return args + R"("profile":{"name":")" + std::string(name) + R"(","device":"deck-a","pages":[{"name":"P"}]}})";
}

struct Row {
    std::string_view name;
    std::string args;
    std::string answer;  // "ok:{json}" or "err:{sentence}"
    bool changed;
};

TEST(EditorCommands, AnswerEachCallWithItsResultOrSentence) {
    const Row rows[] = {
        {"profile", R"({"name":"Work"})", "ok:" + std::string(kWork), false},
        {"profile", R"({"name":"work"})", "ok:null", false},
        {"profile", R"({"name":"Home","name":"Work"})", "ok:" + std::string(kWork), false},  // the last one counts
        {"profile", "{}",
         "err:invalid args `name` for command `profile`: command profile missing required key name", false},
        {"save_profile", profile_args("  \\t"), "err:Give the profile a name", false},
        {"save_profile", R"({"profile":{"name":"X","device":"deck-a","pages":[]}})",
         "err:A profile needs at least one page", false},
        {"save_profile", profile_args("Home", "Work"), "err:There's already a profile called Home", false},
        {"save_profile", profile_args(" Office "), "ok:null", true},
        {"save_profile", R"({"oldName":7,"profile":{}})",
         "err:invalid args `oldName` for command `save_profile`: invalid type: integer `7`, expected a string",
         false},
        {"delete_profile", R"({"name":"Nope"})", "err:That profile is already gone", false},
        {"delete_profile", "{}",
         "err:invalid args `name` for command `delete_profile`: command delete_profile missing required key name",
         false},
        {"delete_profile", R"({"name":"Home"})", "ok:null", true},
        {"show_on_deck", R"({"device":"deck-a","name":"Home"})", "ok:null", true},
        {"set_brightness", R"({"level":0})", "ok:null", true},
        {"set_brightness", R"({"level":256})",
         "err:invalid args `level` for command `set_brightness`: invalid value: integer `256`, expected u8", false},
        {"set_brightness", R"({"level":-1})",
         "err:invalid args `level` for command `set_brightness`: invalid value: integer `-1`, expected u8", false},
        {"test_action", R"({"action":{"type":"wait","ms":5}})", "ok:null", false},
        {"test_action", R"({"action":{"type":"nope"}})",
         "err:invalid args `action` for command `test_action`: unknown variant `nope`, expected one of", false},
        {"sound_files", R"({"folder":"/no/such/folder"})", "ok:[]", false},
        {"claude_connected", "{}", "ok:false", false},
        {"claude_connect", "{}", "ok:null", false},
        {"claude_disconnect", "{}", "ok:null", false},
        {"open_profiles_folder", "{}", "ok:null", false},
        {"open_packs_folder", "{}", "ok:null", false},
        {"update_now", "{}", "ok:null", false},
        {"set_auto_update", R"({"on":false})", "ok:null", true},
        {"set_auto_update", R"({"on":1})",
         "err:invalid args `on` for command `set_auto_update`: invalid type: integer `1`, expected a boolean", false},
        {"record_stop", "{}", "ok:[]", false},
    };
    for (const auto& row : rows) {
        Seeded world;
        const auto answer = world.call(std::string(row.name), row.args);
        // Sentences listing every kind are checked up to the list.
        if (row.answer.ends_with("expected one of")) {
            EXPECT_TRUE(answer.starts_with(row.answer)) << row.name << " " << row.args << "\n" << answer;
        } else {
            EXPECT_EQ(answer, row.answer) << row.name << " " << row.args;
        }
        EXPECT_EQ(world.events->count("changed"), row.changed ? 1u : 0u) << row.name << " " << row.args;
    }
}

TEST(EditorCommands, MatchOnlyExactNames) {
    Seeded world;
    for (const char* name : {"Overview", "overview ", " overview", "over", "", "overview_overview_overview"}) {
        EXPECT_EQ(world.call(name), "unknown") << name;
    }
    // The dispatcher answered none of them: the calls went back unanswered to their owner.
    for (const auto& reply : world.box->wait_for(6)) EXPECT_EQ(reply_text(reply), "err:dropped");
    EXPECT_EQ(world.call("record_stop", std::nullopt),
              "ok:[]");  // takes no argument, so a bytes payload is fine
    EXPECT_EQ(world.call("profile", std::nullopt),
              "err:invalid args `name` for command `profile`: command profile expected a value for key name but the "
              "IPC call used a bytes payload");
}

TEST(EditorCommands, SaveProfileChoosesFreeFileNames) {
    Seeded world;
    const auto folder = world.data / "profiles";
    write_file(folder / "Work 2.json", "not loaded");
    EXPECT_EQ(world.call("save_profile", profile_args("Work")), "ok:null");
    EXPECT_TRUE(fs::exists(folder / "Work 3.json"));
    EXPECT_EQ(read_file(folder / "Work 2.json"), "not loaded");
    EXPECT_EQ(world.call("save_profile", profile_args("a/b:c")), "ok:null");
    EXPECT_TRUE(fs::exists(folder / "a_b_c.json"));
    // An old name no profile has: a new file, as for a new profile.
    EXPECT_EQ(world.call("save_profile", profile_args("Fresh", "Gone")), "ok:null");
    EXPECT_TRUE(fs::exists(folder / "Fresh.json"));
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Work@Work.json", "Home@Home.json",
                                                                 "Work@Work 3.json", "a/b:c@a_b_c.json",
                                                                 "Fresh@Fresh.json"}));
}

TEST(EditorCommands, RenamingKeepsTheFileAndFollowsInTheMaps) {
    Seeded world;
    {
        auto main = world.shared->lock();
        main->front_choice["deck-a"] = "Work";
        main->front_match["deck-b"] = "Work";
    }
    EXPECT_EQ(world.call("save_profile", profile_args("Office", "Work")), "ok:null");
    EXPECT_FALSE(fs::exists(world.data / "profiles/Office.json"));
    EXPECT_NE(world.read("profiles/Work.json").find("\"Office\""), std::string::npos);
    {
        auto main = world.shared->lock();
        EXPECT_EQ(main->showing.at("deck-a"), "Office");
        EXPECT_EQ(main->front_choice.at("deck-a"), "Office");
        EXPECT_EQ(main->front_match.at("deck-b"), "Office");
    }
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Office@Work.json", "Home@Home.json"}));
    EXPECT_NE(world.read("settings.json").find("\"Office\""), std::string::npos);
    // The same name with white space around it rewrites the same file.
    EXPECT_EQ(world.call("save_profile", profile_args(" Office ", "Office")), "ok:null");
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Office@Work.json", "Home@Home.json"}));
}

TEST(EditorCommands, ProfileFilesAreWrittenWithoutTheMainLock) {
    Seeded world;
    // A pipe in place of the temporary file holds the save inside its write until read.
    const auto temporary = world.data / "profiles/Work.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    std::string answer;
    std::thread save([&] { answer = world.call("save_profile", profile_args("Work", "Work")); });
    const int reader = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);  // meets the save's write
    ASSERT_GE(reader, 0);
    auto lock_taken = std::async(std::launch::async, [&] { (void)world.shared->lock(); });
    EXPECT_EQ(lock_taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    char buffer[4096];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
    ::close(reader);
    save.join();
    EXPECT_FALSE(answer.empty());
}

TEST(EditorCommands, DeleteRemovesOnlyTheProfileWhoseFileWentAway) {
    Seeded world;
    // A second profile called Work, in a file of its own.
    EXPECT_EQ(world.call("save_profile", profile_args("Work")), "ok:null");
    EXPECT_EQ(world.call("delete_profile", R"({"name":"Work"})"), "ok:null");
    EXPECT_FALSE(fs::exists(world.data / "profiles/Work.json"));
    EXPECT_TRUE(fs::exists(world.data / "profiles/Work 2.json"));
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Home@Home.json", "Work@Work 2.json"}));
    // deck-a still has a profile called Work, so its choice stays.
    EXPECT_EQ(world.shared->lock()->showing.at("deck-a"), "Work");

    EXPECT_EQ(world.call("delete_profile", R"({"name":"Work"})"), "ok:null");
    EXPECT_EQ(world.shared->lock()->showing.count("deck-a"), 0u);

    // A file already gone: the sentence, and the list stays.
    fs::remove(world.data / "profiles/Home.json");
    EXPECT_EQ(world.call("delete_profile", R"({"name":"Home"})"),
              "err:Couldn't delete Home.json: No such file or directory");
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Home@Home.json"}));
}

TEST(EditorCommands, AReloadNeverUndoesASaveOrDeleteThatLandsWhileItReads) {
    Seeded world;
    // Read after Home.json and Work.json.
    write_file(world.data / "profiles/zz.json",
               R"({"name":"Last","device":"deck-a","pages":[{"name":"P","keys":{"0":{"action":)"
               R"({"type":"unsupported","from":"com.other.x"}}}}]})");
    const std::string renamed_page =
        R"({"oldName":"Work","profile":{"name":"Work","device":"deck-a","pages":[{"name":"Saved meanwhile"}]}})";
    const HookedMapping mapping([&] {
        EXPECT_EQ(world.call("save_profile", renamed_page), "ok:null");
        EXPECT_EQ(world.call("delete_profile", R"({"name":"Home"})"), "ok:null");
    });
    core::reload_profiles(*world.shared, mapping);

    // The profile new on disk is read, and the save and the delete both stand.
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Work@Work.json", "Last@zz.json"}));
    EXPECT_EQ(world.shared->lock()->profile_list.at(0).pages.at(0).name, "Saved meanwhile");
}

TEST(EditorCommands, ANewProfileNeverChangesWhatADeckShows) {
    // A first start: no stored choice, so deck-a shows its first profile in file order,
    // and a new profile's file comes before it.
    Seeded world;
    world.shared->lock()->showing.clear();
    const auto shown = [&] { return world.shared->lock()->shown_profile("deck-a")->name; };
    ASSERT_EQ(shown(), "Work");
    EXPECT_EQ(world.call("save_profile", profile_args("A new one")), "ok:null");
    core::reload_profiles(*world.shared, profiles::no_plugin_actions());
    EXPECT_EQ(world.names_and_files().front(), "A new one@A new one.json");
    EXPECT_EQ(shown(), "Work");
    EXPECT_EQ(world.shared->lock()->showing.at("deck-a"), "Work");

    // A stored choice stays as it is.
    world.shared->lock()->showing["deck-a"] = "Home";
    EXPECT_EQ(world.call("save_profile", profile_args("Another")), "ok:null");
    EXPECT_EQ(shown(), "Home");
}

TEST(EditorCommands, AReloadBetweenANewProfilesWriteAndItsListingLeavesTheDeckAsItWas) {
    Seeded world;
    world.shared->lock()->showing.clear();
    const fs::path folder = world.data / "profiles";
    const fs::path file = folder / "A new one.json";
    // Another save of the same file, held just before it would replace it, keeps the new
    // profile's save from writing until it is let go.
    std::promise<void> holding;
    std::promise<void> let_go;
    std::thread other([&] {
        (void)profiles::save_profile_file(file, test_profile("Other", "deck-b", "A new one.json"), [&] {
            holding.set_value();
            let_go.get_future().wait();
            return tl::expected<void, std::string>(tl::unexpected(std::string("held back")));
        });
    });
    holding.get_future().wait();
    std::string answer;
    std::thread save([&] { answer = world.call("save_profile", profile_args("A new one")); });
    // What the deck shows is stored before the file is written.
    const auto stored = [&] { return world.shared->lock()->showing.count("deck-a") == 1; };
    for (int i = 0; i < 500 && !stored(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stored());
    {
        // Held from before the write to past it, this keeps the save from its second lock
        // while the folder is read again and the list swapped, as a reload does.
        auto main = world.shared->lock();
        let_go.set_value();
        other.join();
        for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> messages;
        main->profile_list = profiles::load_profiles(folder, {}, messages, profiles::no_plugin_actions());
        ++main->profile_edits;
        EXPECT_EQ(main->profile_list.front().name, "A new one");
    }
    save.join();
    EXPECT_EQ(answer, "ok:null");
    EXPECT_EQ(world.shared->lock()->shown_profile("deck-a")->name, "Work");
    EXPECT_EQ(world.shared->lock()->showing["deck-a"], "Work");
}

// The arguments of a save of Work, named Work, whose one page is called `page`; `extra` are
// more members of the arguments ("\"withStamp\":true,").
std::string work_save(std::string_view page, std::string_view extra) {
    return fmt::format(R"({{"oldName":"Work",{}"profile":{{"name":"Work","device":"deck-a","pages":[{{"name":"{}"}}]}}}})",
                       extra, page);
}

std::string stamped_answer(const fs::path& file) {
    return fmt::format(R"(ok:{{"saved":true,"stamp":"{}"}})", profiles::content_stamp(read_file(file)));
}

TEST(EditorCommands, AStampTellsTheFileTextAsReadOrWritten) {
    Seeded world;
    const fs::path work = world.data / "profiles/Work.json";
    core::reload_profiles(*world.shared, profiles::no_plugin_actions());
    EXPECT_EQ(world.call("profile", R"({"name":"Work","withStamp":true})"),
              fmt::format(R"(ok:{{"profile":{},"stamp":"{}"}})", kWork, profiles::content_stamp(read_file(work))));
    EXPECT_EQ(world.call("profile", R"({"name":"Gone","withStamp":true})"), "ok:null");
    const auto saved = world.call("save_profile", work_save("Saved", R"("withStamp":true,)"));
    EXPECT_EQ(saved, stamped_answer(work));
    // What was written is what the profile read now carries.
    EXPECT_NE(world.call("profile", R"({"name":"Work","withStamp":true})").find(profiles::content_stamp(read_file(work))),
              std::string::npos);
    // The stamp is the bytes' own: the same text written again by someone else keeps it.
    const std::string text = read_file(work);
    EXPECT_EQ(profiles::content_stamp(text), profiles::content_stamp(std::string(text)));
    EXPECT_NE(profiles::content_stamp(text), profiles::content_stamp(text + " "));
    EXPECT_EQ(world.call("save_profile", work_save("P", R"("withStamp":false,)")), "ok:null");
}

TEST(EditorCommands, ALateSaveGoesOnlyOverTheFileItsSenderLastSaw) {
    struct Case {
        std::string_view what;
        std::function<void(Seeded&)> meanwhile;
        bool written;
        std::string_view why = "";  // how the file changed, as the answer begins to tell it
    };
    const fs::path file = "profiles/Work.json";
    const Case cases[] = {
        {"nothing happened", [](Seeded&) {}, true},
        {"the same text written again", [&](Seeded& w) { write_file(w.data / file, read_file(w.data / file)); }, true},
        {"another writer's newer file",
         [&](Seeded& w) {
             write_file(w.data / file, R"({"name":"Work","device":"deck-a","pages":[{"name":"Theirs"}]})");
         },
         false, "Work.json changed since the editor read it\"}"},
        {"the file removed", [&](Seeded& w) { fs::remove(w.data / file); }, false, "Work.json can't be read: "},
        {"the profile deleted", [](Seeded& w) { EXPECT_EQ(w.call("delete_profile", R"({"name":"Work"})"), "ok:null"); },
         false, "the profile is gone\"}"},
    };
    for (const auto& c : cases) {
        Seeded world;
        fs::create_directories(world.dir / "logs");
        log::set_log_folder(world.dir / "logs");
        const fs::path work = world.data / file;
        const auto first = world.call("save_profile", work_save("Mine", R"("withStamp":true,)"));
        ASSERT_EQ(first, stamped_answer(work)) << c.what;
        const std::string stamp = profiles::content_stamp(read_file(work));
        c.meanwhile(world);
        const bool there = fs::exists(work);
        const std::string before = there ? read_file(work) : "";
        const auto listed = world.names_and_files();
        const auto changed = world.events->count("changed");

        const auto late = world.call("save_profile", work_save("Late", fmt::format(R"("stamp":"{}",)", stamp)));
        if (c.written) {
            EXPECT_EQ(late, stamped_answer(work)) << c.what;
            EXPECT_NE(read_file(work).find("\"Late\""), std::string::npos) << c.what;
            EXPECT_EQ(world.events->count("changed"), changed + 1) << c.what;
            continue;
        }
        EXPECT_TRUE(late.starts_with(R"(ok:{"saved":false,"why":")" + std::string(c.why))) << c.what << ": " << late;
        EXPECT_EQ(fs::exists(work), there) << c.what;
        if (there) {
            EXPECT_EQ(read_file(work), before) << c.what;
        }
        EXPECT_FALSE(fs::exists(world.data / "profiles/Work.json.tmp")) << c.what;
        EXPECT_EQ(world.names_and_files(), listed) << c.what;
        EXPECT_EQ(world.events->count("changed"), changed) << c.what;
        EXPECT_NE(read_log(world.dir / "logs/corvanel.log").find("Dropped a late edit of Work: "), std::string::npos)
            << c.what;
    }
    // A late save never makes a file, not even without an old name.
    Seeded world;
    EXPECT_EQ(world.call("save_profile", R"({"stamp":"1-0","profile":{"name":"New","device":"deck-a","pages":[{"name":"P"}]}})"),
              R"(ok:{"saved":false,"why":"the profile is gone"})");
    EXPECT_FALSE(fs::exists(world.data / "profiles/New.json"));
}

// Another writer's file that lands while a late save writes its own (after the temporary file
// is written, as the save is about to replace the file) is seen, and kept.
TEST(EditorCommands, ALateSaveLooksAtTheFileJustBeforeItReplacesIt) {
    Seeded world;
    fs::create_directories(world.dir / "logs");
    log::set_log_folder(world.dir / "logs");
    const fs::path work = world.data / "profiles/Work.json";
    const auto first = world.call("save_profile", work_save("Mine", R"("withStamp":true,)"));
    ASSERT_EQ(first, stamped_answer(work));
    const std::string stamp = profiles::content_stamp(read_file(work));
    const std::string theirs = R"({"name":"Work","device":"deck-a","pages":[{"name":"Theirs"}]})";
    bool temporary_written = false;
    world.context->before_profile_replace = [&]() -> tl::expected<void, std::string> {
        temporary_written = read_file(world.data / "profiles/Work.json.tmp").find("\"Late\"") != std::string::npos;
        write_file(work, theirs);
        return {};
    };

    const auto late = world.call("save_profile", work_save("Late", fmt::format(R"("stamp":"{}",)", stamp)));
    EXPECT_TRUE(temporary_written);
    EXPECT_EQ(late, R"(ok:{"saved":false,"why":"Work.json changed since the editor read it"})");
    EXPECT_EQ(read_file(work), theirs);
    EXPECT_FALSE(fs::exists(world.data / "profiles/Work.json.tmp"));
    EXPECT_EQ(world.shared->lock()->profile_list.at(0).pages.at(0).name, "Mine");
}

// The page's saves never hold the one who calls (the main loop) on the disk: while the disk
// holds a write, each call returns unanswered, and each is answered once the disk lets the
// writes through, having done what it was asked.
TEST(EditorCommands, SavesNeverWaitOnTheDisk) {
    auto disk = std::make_shared<StandInDisk>();
    Seeded world(std::make_shared<platform::FileWriter>(disk, nullptr, nullptr));
    disk->hold();
    (void)core::change_settings(*world.shared, [](core::Settings& next) { next.brightness = 30; });
    disk->wait_for(1);
    const std::pair<std::string, std::string> calls[] = {
        {"save_profile", profile_args("New")},
        {"delete_profile", R"({"name":"Home"})"},
        {"save_theme", R"({"oldName":null,"theme":{"name":"Held","background":"#102030","icon":"#FFFFFF","text":"#FFFFFF"}})"},
        {"delete_theme", R"({"name":"Held"})"},
        {"claude_connect", "{}"},
    };
    const commands::Dispatcher dispatcher(world.context);
    for (const auto& [name, args] : calls) {
        auto call = make_call(name, args, world.box);
        ASSERT_TRUE(dispatcher.dispatch(call)) << name;
    }
    EXPECT_EQ(world.box->size(), 0u) << "a save was answered before the disk let it through";
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Work@Work.json", "Home@Home.json"}));
    disk->let_through();
    const auto replies = world.box->wait_for(std::size(calls));
    ASSERT_EQ(replies.size(), std::size(calls));
    std::vector<std::string> answers;
    for (const auto& reply : replies) answers.push_back(reply_text(reply));
    // A delete's answer waits for the settings file too, written after the writes before it.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok:\"Held\"", "ok:null", "ok:null", "ok:null", "ok:null"}));
    ASSERT_TRUE(files_written(*world.shared));
    EXPECT_EQ(world.names_and_files(), (std::vector<std::string>{"Work@Work.json", "New@New.json"}));
    EXPECT_TRUE(fs::exists(world.data / "profiles/New.json"));
    EXPECT_FALSE(fs::exists(world.data / "profiles/Home.json"));
}

// A page's change the disk doesn't finish within the writer's limit is answered as slow at
// once, and what became of it follows in the log.
TEST(EditorCommands, AChangeTheDiskHoldsIsToldAsSlow) {
    auto disk = std::make_shared<StandInDisk>();
    auto clock = std::make_shared<platform::ManualClock>();
    Seeded world(std::make_shared<platform::FileWriter>(disk, clock, nullptr));
    fs::create_directories(world.dir / "logs");
    log::set_log_folder(world.dir / "logs");
    disk->hold();
    const commands::Dispatcher dispatcher(world.context);
    auto call = make_call("set_brightness", R"({"level":40})", world.box);
    ASSERT_TRUE(dispatcher.dispatch(call));
    disk->wait_for(1);
    clock->advance(platform::kSlowWrite);
    const auto replies = world.box->wait_for(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(reply_text(replies[0]), "err:Saving the settings is taking long: the disk hasn't answered in 10 seconds");
    EXPECT_EQ(world.shared->lock()->brightness, 40);
    disk->let_through();
    ASSERT_TRUE(files_written(*world.shared));
    EXPECT_NE(read_log(world.dir / "logs/corvanel.log").find("Saved the settings after all"), std::string::npos);
}

// A page save that waits behind a write the disk holds (a deck's brightness press, say) is told
// as slow as one under way is: the page isn't left without an answer.
TEST(EditorCommands, ASaveWaitingBehindAHeldWriteIsToldAsSlow) {
    auto disk = std::make_shared<StandInDisk>();
    auto clock = std::make_shared<platform::ManualClock>();
    Seeded world(std::make_shared<platform::FileWriter>(disk, clock, nullptr));
    disk->hold();
    (void)core::change_settings(*world.shared, [](core::Settings& next) { next.brightness = 30; });
    disk->wait_for(1);
    const commands::Dispatcher dispatcher(world.context);
    auto call = make_call("save_profile", profile_args("New"), world.box);
    ASSERT_TRUE(dispatcher.dispatch(call));
    clock->advance(platform::kSlowWrite);
    clock->advance(platform::kSlowWrite);
    const auto replies = world.box->wait_for(1);
    disk->let_through();
    ASSERT_EQ(replies.size(), 1u) << "the save waited 20 s behind a held write, unanswered";
    EXPECT_EQ(reply_text(replies[0]), "err:Saving the profile New is taking long: the disk hasn't answered in 10 seconds");
}

TEST(EditorCommands, DeleteNeverLeavesTheProfilesFolder) {
    Seeded world;
    world.shared->lock()->profile_list.push_back(test_profile("Odd", "deck-a", "../settings.json"));
    write_file(world.data / "settings.json", "{}");
    EXPECT_EQ(world.call("delete_profile", R"({"name":"Odd"})"),
              "err:Couldn't delete ../settings.json: it isn't a file in the profiles folder");
    EXPECT_TRUE(fs::exists(world.data / "settings.json"));
}

TEST(EditorCommands, BrightnessIsHeldBetween5And100) {
    const std::pair<int, int> cases[] = {{0, 5}, {3, 5}, {5, 5}, {60, 60}, {100, 100}, {255, 100}};
    for (const auto& [level, stored] : cases) {
        Seeded world;
        EXPECT_EQ(world.call("set_brightness", fmt::format(R"({{"level":{}}})", level)), "ok:null");
        EXPECT_EQ(world.shared->lock()->brightness, stored) << level;
        EXPECT_EQ(core::load_settings(world.data / "settings.json").brightness, stored) << level;
    }
}

TEST(EditorCommands, ShowOnDeckOverridesTheProgramInFront) {
    Seeded world;
    world.shared->lock()->front_choice["deck-a"] = "Work";
    EXPECT_EQ(world.call("show_on_deck", R"({"device":"deck-a","name":"Home"})"), "ok:null");
    auto main = world.shared->lock();
    EXPECT_EQ(main->front_choice.count("deck-a"), 0u);
    EXPECT_EQ(main->shown_profile("deck-a")->name, "Home");
}

TEST(EditorCommands, GlyphsPutTheThemesOwnIconsFirst) {
    Seeded world;
    write_file(world.data / "packs/Stars/pack.json", R"({"name":"Stars","background":"#000000","icon":"#FFFFFF","text":"#FFFFFF"})");
    write_file(world.data / "packs/Stars/star.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)");
    world.themes->reload(world.data / "packs");

    const auto dark = world.call("glyphs", "{}");
    EXPECT_EQ(world.call("glyphs", R"({"pack":null})"), dark);
    EXPECT_EQ(world.call("glyphs", R"({"pack":"Dark"})"), dark);
    EXPECT_EQ(world.call("glyphs", R"({"pack":"Plain"})"), dark);
    auto count = [](const std::string& text, std::string_view part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(dark, R"({"name":)"), 227u);

    const auto stars = world.call("glyphs", R"({"pack":"stars"})");
    EXPECT_EQ(count(stars, R"({"name":)"), 227u);
    EXPECT_EQ(count(stars, R"({"name":"star",)"), 1u);
    EXPECT_TRUE(stars.starts_with(R"(ok:[{"name":"star","svg":"<svg xmlns=\"http://www.w3.org/2000/svg\"/>","tags":[")"))
        << stars.substr(0, 200);
}

TEST(EditorCommands, SoundFilesListsOneFolderLevelByLowerCaseName) {
    Seeded world;
    const auto folder = world.dir / "sounds";
    for (const char* name : {"B.MP3", "a.wav", "c.txt", ".ogg", "É.flac", "e.ogg"}) write_file(folder / name, "x");
    fs::create_directories(folder / "d");
    fs::create_directories(folder / "sub.wav");
    const auto f = folder.string();
    EXPECT_EQ(world.call("sound_files", fmt::format(R"({{"folder":"{}"}})", f)),
              fmt::format(R"(ok:["{0}/a.wav","{0}/B.MP3","{0}/e.ogg","{0}/sub.wav","{0}/É.flac"])", f));
}

TEST(EditorCommands, ClaudeLinkRoundTrip) {
    Seeded world;
    EXPECT_EQ(world.call("claude_connect"), "ok:null");
    EXPECT_EQ(world.call("claude_connected"), "ok:true");
    EXPECT_TRUE(fs::exists(world.dir / "claude-config/settings.json"));
    EXPECT_EQ(world.call("claude_disconnect"), "ok:null");
    EXPECT_EQ(world.call("claude_connected"), "ok:false");
    world.environment = std::make_shared<platform::FakeEnvironment>();
    world.context->environment = world.environment;
    EXPECT_EQ(world.call("claude_connect"), "err:Couldn't find Claude Code's settings folder.");
}

TEST(EditorCommands, FoldersAndUpdates) {
    Seeded world;
    auto [jobs, receiver] = base::make_channel<profiles::Action>();
    world.shared->action().jobs = jobs;
    EXPECT_EQ(world.call("open_profiles_folder"), "ok:null");
    EXPECT_EQ(world.call("open_packs_folder"), "ok:null");
    const auto first = receiver.receive_for(std::chrono::seconds(5));
    const auto second = receiver.receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, profiles::Action(profiles::Action::Open{(world.data / "profiles").string()}));
    EXPECT_EQ(*second, profiles::Action(profiles::Action::Open{(world.data / "packs").string()}));
    const auto readme = world.read("packs/README.txt");
    EXPECT_EQ(readme.size(), 1358u);
    write_file(world.data / "packs/README.txt", "mine");
    EXPECT_EQ(world.call("open_packs_folder"), "ok:null");
    EXPECT_EQ(world.read("packs/README.txt"), readme);

    // A packs folder that can't be made still gets its opening asked for.
    fs::remove_all(world.data / "packs");
    write_file(world.data / "packs", "a file in the way");
    EXPECT_EQ(world.call("open_packs_folder"), "ok:null");
    const auto third = receiver.receive_for(std::chrono::seconds(5));
    EXPECT_TRUE(third && *third == *second);

    const auto redraws = world.shared->redraw_signal().generation();
    EXPECT_EQ(world.call("update_now"), "ok:null");
    EXPECT_EQ(world.updates->installs, 1);
    for (const bool on : {true, false, true}) {
        EXPECT_EQ(world.call("set_auto_update", on ? R"({"on":true})" : R"({"on":false})"), "ok:null");
        EXPECT_EQ(core::load_settings(world.data / "settings.json").auto_update, on);
    }
    EXPECT_EQ(world.events->count("changed"), 3u);
    // set_auto_update tells the page only: the decks don't redraw.
    EXPECT_EQ(world.shared->redraw_signal().generation(), redraws);
}

TEST(EditorCommands, RecorderStartsOnceAndStops) {
    Seeded world;
    world.watch->refuse_start(true);
    EXPECT_TRUE(world.call("record_start").starts_with("err:"));
    world.watch->refuse_start(false);
    EXPECT_EQ(world.call("record_start"), "ok:null");
    EXPECT_TRUE(world.watch->running());
    EXPECT_EQ(world.call("record_start"), "ok:null");
    EXPECT_EQ(world.call("record_stop"), "ok:[]");
    EXPECT_FALSE(world.watch->running());
}

// The editor's place is kept by the resident between editor processes: set, read back as
// it was given (empty members left out), replaced, forgotten; a malformed place is refused
// with a sentence and the kept one stays.
TEST(EditorCommands, EditorPlaceKeepsTheLastPlaceGiven) {
    Seeded world;
    const std::pair<std::string, std::string> steps[] = {
        {"{}", "ok:null"},
        {R"({"place":{"deck":"deck-a","profile":"Work","page":2,"key":4}})", "ok:null"},
        {"{}", R"(ok:{"deck":"deck-a","profile":"Work","page":2,"key":4})"},
        {R"({"place":{"deck":"deck-a","profile":"Work","page":"two"}})",
         "err:invalid args `place` for command `editor_place`: invalid type: string \"two\", expected u16"},
        {R"({"place":{"deck":"deck-a","page":1,"key":-1}})",
         "err:invalid args `place` for command `editor_place`: invalid value: integer `-1`, expected u16"},
        {"{}", R"(ok:{"deck":"deck-a","profile":"Work","page":2,"key":4})"},
        {R"({"place":{"deck":"deck-a","profile":null,"page":0,"key":null}})", "ok:null"},
        {"{}", R"(ok:{"deck":"deck-a","page":0})"},
        {R"({"place":null})", "ok:null"},
        {"{}", "ok:null"},
    };
    for (const auto& [args, answer] : steps) EXPECT_EQ(world.call("editor_place", args), answer) << args;
    // A name longer than any the page can have (none is longer than the file it came from)
    // is refused, and is not held: the kept place stays.
    EXPECT_EQ(world.call("editor_place", R"({"place":{"deck":"deck-a","page":1}})"), "ok:null");
    const std::string too_long(profiles::kMaxProfileFileBytes + 1, 'n');
    for (const char* member : {"deck", "profile"}) {
        const auto answer =
            world.call("editor_place", fmt::format(R"({{"place":{{"{}":"{}","page":3}}}})", member, too_long));
        EXPECT_EQ(answer.substr(0, 100), "err:That place in the editor is too long to keep") << member;
    }
    EXPECT_EQ(world.call("editor_place"), R"(ok:{"deck":"deck-a","page":1})");
    // Keeping the place is no change anybody else must hear of.
    EXPECT_TRUE(world.events->list().empty());
}

// The page tells the window of the edits it holds that the program refused to save, and
// that it holds none again. A sentence is held whole; one longer than the page ever sends is
// refused whole, as the channel refuses a call too large for it, and the last one stays.
TEST(EditorCommands, EditorUnsavedTellsTheWindow) {
    Seeded world;
    auto window = std::make_shared<platform::HeadlessShell>();
    world.context->window = window;
    const std::string longest(16u << 10, 'x');
    const std::string note = fmt::format(R"({{"text":"{}"}})", longest);
    const std::string too_long = fmt::format(R"({{"text":"{}y"}})", longest);
    const std::tuple<std::string, std::string, std::string> steps[] = {
        {R"({"text":"The changes to Big aren't saved"})", "ok:null", "The changes to Big aren't saved"},
        {note, "ok:null", longest},
        {too_long, "err:That's too large to send to Corvanel", longest},
        {R"({"text":null})", "ok:null", ""},
    };
    for (const auto& [args, answer, held] : steps) {
        EXPECT_EQ(world.call("editor_unsaved", args), answer) << args.substr(0, 40);
        EXPECT_EQ(window->unsaved_edits(), held) << args.substr(0, 40);
    }
    EXPECT_TRUE(world.events->list().empty());
}

// Starting and stopping a recording connect to the X server and let go of it: they run on
// the recorder's thread, so a server that doesn't answer holds up neither the loop (the
// dispatcher's caller) nor the window's close; the answers come once it does, in order.
TEST(EditorCommands, TheRecorderWaitsOnTheDesktopOffTheLoop) {
    Seeded world;
    world.watch->hold(true);
    const commands::Dispatcher dispatcher(world.context);
    auto start = make_call("record_start", "{}", world.box);
    auto stop = make_call("record_stop", "{}", world.box);
    auto dispatching = std::async(std::launch::async, [&] {
        dispatcher.dispatch(start);
        dispatcher.dispatch(stop);
        commands::editor_window_closed(*world.context);
    });
    const bool returned = dispatching.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const auto answered_meanwhile = world.box->size();
    world.watch->hold(false);
    ASSERT_TRUE(returned) << "the loop waited on the desktop";
    EXPECT_EQ(answered_meanwhile, 0u);
    const auto replies = world.box->wait_for(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(reply_text(replies[0]), "ok:null");
    EXPECT_EQ(reply_text(replies[1]), "ok:[]");
    EXPECT_TRUE(world.stopped_told(1));
}

TEST(EditorEvents, WindowCloseStopsTheRecordingAndReleasesTheDeckUnderTest) {
    Seeded world;
    EXPECT_EQ(world.call("record_start"), "ok:null");
    world.shared->lock()->deck_test_target = "deck-a";
    commands::editor_window_closed(*world.context);
    EXPECT_FALSE(world.shared->lock()->deck_test_target);
    ASSERT_TRUE(world.stopped_told(1));
    EXPECT_FALSE(world.watch->running());
    EXPECT_EQ(world.events->list(),
              (std::vector<std::pair<std::string, std::string>>{{"changed", "null"}, {"record-stopped", "null"}}));
    // Closing again, with nothing recording and no deck under test, still tells the page.
    commands::editor_window_closed(*world.context);
    ASSERT_TRUE(world.stopped_told(2));
    EXPECT_EQ(world.events->list(), (std::vector<std::pair<std::string, std::string>>{
                                        {"changed", "null"}, {"record-stopped", "null"}, {"record-stopped", "null"}}));

    commands::EditorDeckEvents deck(world.events);
    deck.emit_deck_press(0x0a, 1);
    EXPECT_EQ(world.events->list().back(), (std::pair<std::string, std::string>{"deck-press", "[10,1]"}));
}

}  // namespace
}  // namespace corvanel::testing
