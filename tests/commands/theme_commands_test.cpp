// save_theme and delete_theme: folders and "pack.json" in the packs folder, the profiles on
// a renamed or deleted theme, and what a theme command must never touch.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/ascii_text.h"
#include "commands/on_writer.h"
#include "commands/theme_commands.h"
#include "platform/base/manual_clock.h"
#include "setup_world.h"
#include "log_reading.h"
#include "profiles/profile_json.h"
#include "core/profiles_reload.h"
#include "profiles/storage.h"
#include "render/icons/theme_list.h"

namespace corvanel::commands {
namespace {

namespace fs = std::filesystem;
using testing::SetupWorld;
using testing::read_file;
using testing::write_file;

struct World : SetupWorld {
    explicit World(std::shared_ptr<platform::FileWriter> files = {}) : SetupWorld(theme_commands(), std::move(files)) {}
    fs::path packs() const { return data() / "packs"; }

    std::string save(const std::string& old_name, const std::string& theme) {
        return answer("save_theme", R"({"oldName":)" + old_name + R"(,"theme":)" + theme + "}");
    }
    // A theme folder made by hand.
    void theme_folder(const std::string& folder, const std::string& name) {
        write_file(packs() / folder / "pack.json",
                   R"({"name":")" + name + R"(","background":"#000000","icon":"#FFFFFF","text":"#FFFFFF"})");
    }
    // A profile on a theme, in memory and in its file.
    void profile_on(const std::string& file, const std::string& pack) {
        profiles::Profile p;
        p.name = file;
        p.device = "mirabox-n3-v3";
        p.pack = pack;
        p.pages.emplace_back();
        p.file = file;
        const auto path = ctx.shared->paths().profiles_folder / file;
        ASSERT_TRUE(profiles::save_profile_file(path, p));
        p.stamp = profiles::content_stamp(read_file(path));
        ctx.shared->lock()->profile_list.push_back(std::move(p));
    }
    // The theme of the profile in `file`, which the profile in memory has too, with the stamp
    // of the file's text: a late save of the editor's goes only over the file that stamp names.
    std::optional<std::string> pack_of(const std::string& file) {
        const std::string text = read_file(ctx.shared->paths().profiles_folder / file);
        auto in_file = profiles::profile_from_text(text);
        EXPECT_TRUE(in_file);
        for (const auto& p : ctx.shared->lock()->profile_list)
            if (p.file == file) {
                EXPECT_EQ(p.pack, in_file->pack) << "memory and file differ";
                EXPECT_EQ(p.stamp, profiles::content_stamp(text)) << "the stamp isn't the file's";
            }
        return in_file->pack;
    }
};

const std::string kColours = R"("background":"#0a0b0c","icon":"#ffffff","text":"#FFFFFF")";

TEST(ThemeCommands, NewThemeWritesItsFolderAndNormalisedPackFile) {
    World w;
    EXPECT_EQ(w.save("null", R"({"name":"  Ocean  ",)" + kColours +
                                 R"(,"font":" Sans ","titlePos":"top","titleSize":100,"iconSize":5,"builtIn":false})"),
              R"("Ocean")");
    EXPECT_EQ(read_file(w.packs() / "Ocean" / "pack.json"), R"({
  "name": "Ocean",
  "background": "#0A0B0C",
  "icon": "#FFFFFF",
  "text": "#FFFFFF",
  "font": "Sans",
  "titlePos": "top",
  "titleSize": 48,
  "iconSize": 20
})");
    EXPECT_EQ(w.outlet->changed, 1);
    // The folder holds nothing else, and the theme list has the theme.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.packs() / "Ocean"), fs::directory_iterator()), 1);
    EXPECT_NE(icons::find_theme("ocean"), nullptr);
}

TEST(ThemeCommands, FolderNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Ocean", "Ocean"},       {"con", "_con"},           {"Com7.blue", "_Com7.blue"}, {"COM10", "COM10"},
        {"a/b", "a_b"},           {"a\\b:c*?", "a_b_c__"},   {" .hidden. ", "hidden"},    {"tab\there", "tab_here"},
        {"c1\u0085x", "c1_x"},    {"Café", "Café"},
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(theme_folder_name(name), folder) << name;
    for (const std::string name : {"...", " . ", ""})
        EXPECT_EQ(theme_folder_name(name), tl::unexpected(std::string("Give the theme a name with a letter or number in it")));
}

TEST(ThemeCommands, NewThemesTakeTheNextFreeFolder) {
    World w;
    w.theme_folder("Ocean", "Sea");
    EXPECT_EQ(w.save("null", R"({"name":"Ocean",)" + kColours + "}"), R"("Ocean")");
    EXPECT_TRUE(fs::exists(w.packs() / "Ocean 2" / "pack.json"));
    EXPECT_NE(read_file(w.packs() / "Ocean" / "pack.json").find("Sea"), std::string::npos);
    EXPECT_EQ(w.save("null", R"({"name":"...",)" + kColours + "}"),
              "error: Give the theme a name with a letter or number in it");
}

TEST(ThemeCommands, RenamingMovesTheFolderAndTheProfiles) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    write_file(w.packs() / "Ocean" / "wave.svg", "<svg/>");
    w.profile_on("a.json", "OCEAN");
    w.profile_on("b.json", "Forest");
    EXPECT_EQ(w.save(R"("Ocean")", R"({"name":"Deep Sea",)" + kColours + "}"), R"("Deep Sea")");
    EXPECT_FALSE(fs::exists(w.packs() / "Ocean"));
    EXPECT_TRUE(fs::exists(w.packs() / "Deep Sea" / "wave.svg"));
    EXPECT_EQ(w.pack_of("a.json"), "Deep Sea");
    EXPECT_EQ(w.pack_of("b.json"), "Forest");
    EXPECT_EQ(w.outlet->changed, 1);

    // Only the case changes: allowed, and the folder follows.
    EXPECT_EQ(w.save(R"("Deep Sea")", R"({"name":"deep sea",)" + kColours + "}"), R"("deep sea")");
    EXPECT_TRUE(fs::exists(w.packs() / "deep sea" / "pack.json"));
    EXPECT_EQ(w.pack_of("a.json"), "deep sea");

    // Copying a theme (a new one from its values) leaves its icons behind.
    EXPECT_EQ(w.save("null", R"({"name":"Copy",)" + kColours + "}"), R"("Copy")");
    EXPECT_FALSE(fs::exists(w.packs() / "Copy" / "wave.svg"));
}

TEST(ThemeCommands, AReloadWhileTheProfilesAreWrittenNeverUndoesTheMove) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    w.profile_on("0.json", "Ocean");
    w.profile_on("a.json", "Ocean");
    const auto folder = w.ctx.shared->paths().profiles_folder;
    // A save of a.json held before its file is replaced holds that file's other saves: the
    // rename writes 0.json and waits for a.json, whose file still holds the old theme name.
    std::promise<void> holding;
    std::promise<void> release;
    const auto copy = profiles::clone_profile(w.ctx.shared->lock()->profile_list.at(1));
    std::thread holder([&] {
        (void)profiles::save_profile_file(folder / "a.json", copy, [&]() -> tl::expected<void, std::string> {
            holding.set_value();
            release.get_future().wait();
            return {};
        });
    });
    holding.get_future().wait();
    std::string answer;
    std::thread rename([&] { answer = w.save(R"("Ocean")", R"({"name":"Sea",)" + kColours + "}"); });
    // The rename writes 0.json while a.json's save is held: saves of one file never wait for
    // those of another. Should it wait all the same, the test ends rather than hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (profiles::profile_from_text(read_file(folder / "0.json"))->pack != "Sea" &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (profiles::profile_from_text(read_file(folder / "0.json"))->pack != "Sea") {
        release.set_value();
        holder.join();
        rename.join();
        FAIL() << "0.json waited for the held save of a.json";
    }
    // A reload now reads the old theme name from a.json.
    core::reload_profiles(*w.ctx.shared);
    EXPECT_EQ(w.ctx.shared->lock()->profile_list.at(1).pack, "Ocean");
    release.set_value();
    holder.join();
    rename.join();
    EXPECT_EQ(answer, R"("Sea")");
    EXPECT_EQ(w.pack_of("0.json"), "Sea");
    EXPECT_EQ(w.pack_of("a.json"), "Sea");
}

TEST(ThemeCommands, RenamingNeverTakesAnotherThemesFolder) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    w.theme_folder("ocean", "Sea");  // another theme whose folder differs only in case
    EXPECT_EQ(w.save(R"("Ocean")", R"({"name":"ocean",)" + kColours + "}"), R"("ocean")");
    EXPECT_NE(read_file(w.packs() / "ocean" / "pack.json").find(R"("name":"Sea")"), std::string::npos);
    EXPECT_NE(read_file(w.packs() / "ocean 2" / "pack.json").find(R"("name": "ocean")"), std::string::npos);
    EXPECT_FALSE(fs::exists(w.packs() / "Ocean"));
}

// A profile on the theme that can't be written over to its new name (or back to Dark) keeps
// the theme: the rename or delete is refused, naming it, and the profiles written over before
// it are put back, so no file names a theme that isn't there. Once it can be, both go through.
TEST(ThemeCommands, AProfileThatCantFollowKeepsTheTheme) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    w.profile_on("a.json", "Ocean");
    w.profile_on("b.json", "ocean");
    w.profile_on("c.json", "Forest");
    const auto folder = w.ctx.shared->paths().profiles_folder;
    // b.json's temporary file can't be made: a folder stands in its place.
    fs::create_directories(folder / "b.json.tmp" / "in the way");
    const auto a_text = read_file(folder / "a.json");
    const std::string why = "the profile b.json on it couldn't be saved: Couldn't save " + (folder / "b.json").string();
    const auto renamed = w.save(R"("Ocean")", R"({"name":"Sea",)" + kColours + "}");
    EXPECT_EQ(renamed.substr(0, renamed.find(": Is a")), "error: The theme Ocean keeps its name, because " + why);
    const auto deleted = w.answer("delete_theme", R"({"name":"Ocean"})");
    EXPECT_EQ(deleted.substr(0, deleted.find(": Is a")), "error: The theme Ocean wasn't deleted, because " + why);
    EXPECT_NE(read_file(w.packs() / "Ocean" / "pack.json").find(R"("name":"Ocean")"), std::string::npos);
    EXPECT_EQ(read_file(folder / "a.json"), a_text);
    EXPECT_EQ(w.pack_of("a.json"), "Ocean");
    EXPECT_EQ(w.pack_of("b.json"), "ocean");
    EXPECT_TRUE(w.ctx.shared->lock()->profile_messages.empty());
    EXPECT_EQ(w.outlet->changed, 0);
    EXPECT_FALSE(fs::exists(w.data() / "theme-rename.json"));

    fs::remove_all(folder / "b.json.tmp");
    EXPECT_EQ(w.save(R"("Ocean")", R"({"name":"Sea",)" + kColours + "}"), R"("Sea")");
    EXPECT_EQ(w.pack_of("a.json"), "Sea");
    EXPECT_EQ(w.pack_of("b.json"), "Sea");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Sea"})"), "null");
    EXPECT_EQ(w.pack_of("a.json"), std::nullopt);
    EXPECT_EQ(w.pack_of("b.json"), std::nullopt);
    EXPECT_EQ(w.pack_of("c.json"), "Forest");
    EXPECT_EQ(w.outlet->changed, 2);
}

// Profiles on a theme that was removed by hand go back to Dark; one that can't be written is
// reported among the overview's errors, and keeps what its file says.
TEST(ThemeCommands, ProfilesOnAThemeGoneAlreadyThatCantBeSavedAreReported) {
    World w;
    w.profile_on("a.json", "Gone");
    const auto file = w.ctx.shared->paths().profiles_folder / "a.json";
    fs::create_directories(file.string() + ".tmp");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Gone"})"), "error: There's no theme called Gone");
    const auto messages = w.ctx.shared->lock()->profile_messages;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, messages[0].find(": Is a")),
              "A profile on the theme couldn't be saved: Couldn't save " + file.string());
    EXPECT_EQ(w.pack_of("a.json"), "Gone");
}

TEST(ThemeCommands, SaveRefusals) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    w.theme_folder("Reef", "Reef");
    const std::string long_name(61, 'x');
    const std::string long_font(201, 'f');
    struct Case {
        std::string old_name;
        std::string theme;
        std::string error;
    };
    const Case cases[] = {
        {"null", R"({"name":"   ",)" + kColours + "}", "Give the theme a name"},
        {"null", R"({)" + kColours + "}", "Give the theme a name"},
        {"null", R"({"name":")" + long_name + R"(",)" + kColours + "}", "Keep the theme's name to 60 characters"},
        {"null", R"({"name":"pLaIn",)" + kColours + "}", "Dark, Light, Auto and Plain are taken; pick another name"},
        {"null", R"({"name":"F","font":")" + long_font + R"(",)" + kColours + "}", "That font name is too long"},
        {"null", R"({"name":"F","background":" #12","icon":"#FFFFFF","text":"#FFFFFF"})",
         "The background colour \" #12\" isn't a #RRGGBB colour"},
        {"null", R"({"name":"ocean",)" + kColours + "}", "There's already a theme called ocean"},
        {R"("Nope ")", R"({"name":"X",)" + kColours + "}", "There's no theme called Nope "},
        {R"("light")", R"({"name":"X",)" + kColours + "}", "Light is built in; save your changes as a new theme"},
        {R"("Ocean")", R"({"name":"reef",)" + kColours + "}", "There's already a theme called reef"},
        {"null", R"({"name":"X","icon":"#FFFFFF","text":"#FFFFFF"})",
         "invalid args `theme` for command `save_theme`: missing field `background`"},
        {"5", R"({"name":"X",)" + kColours + "}",
         "invalid args `oldName` for command `save_theme`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(w.save(c.old_name, c.theme), "error: " + c.error) << c.theme;
    EXPECT_EQ(w.outlet->changed, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(w.packs()), fs::directory_iterator()), 2);
}

TEST(ThemeCommands, DeletingATheme) {
    World w;
    w.theme_folder("Ocean", "Ocean");
    w.profile_on("a.json", "ocean");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":" OCEAN "})"), "null");
    EXPECT_FALSE(fs::exists(w.packs() / "Ocean"));
    EXPECT_EQ(w.pack_of("a.json"), std::nullopt);
    EXPECT_EQ(w.outlet->changed, 1);

    // Built-in themes and names that are no theme; profiles still follow a theme removed by hand.
    w.profile_on("b.json", "Gone");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"dark"})"), "error: Dark is built in, so it can't be deleted");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Auto"})"), "error: There's no theme called Auto");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Gone"})"), "error: There's no theme called Gone");
    EXPECT_EQ(w.pack_of("b.json"), std::nullopt);
    EXPECT_EQ(w.outlet->changed, 4);
}

TEST(ThemeCommands, DeletingNeverFollowsLinks) {
    World w;
    testing::TempDir outside;
    write_file(outside / "Elsewhere" / "pack.json",
               R"({"name":"Elsewhere","background":"#000000","icon":"#FFFFFF","text":"#FFFFFF"})");
    write_file(outside / "keep.txt", "keep");
    fs::create_directories(w.packs());
    fs::create_directory_symlink(outside / "Elsewhere", w.packs() / "Elsewhere");
    // A linked theme folder is no theme, so nothing behind it is removed.
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Elsewhere"})"), "error: There's no theme called Elsewhere");
    EXPECT_TRUE(fs::exists(outside / "Elsewhere" / "pack.json"));
    // A link inside a real theme folder goes with the folder; what it leads to stays.
    w.theme_folder("Ocean", "Ocean");
    fs::create_symlink(outside / "keep.txt", w.packs() / "Ocean" / "linked.svg");
    EXPECT_EQ(w.answer("delete_theme", R"({"name":"Ocean"})"), "null");
    EXPECT_FALSE(fs::exists(w.packs() / "Ocean"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

// A rename the program doesn't live to finish, ended after its record, after each profile,
// after "pack.json" and after the folder's move, as a crash or a power cut ends it: at the
// next start every profile on the theme names the theme as "pack.json" has it, in its file and
// in memory, and is drawn with it.
TEST(ThemeCommands, ARenameCutShortIsFinishedAtTheNextStart) {
    struct Cut {};
    constexpr int kProfiles = 5;
    const auto renamed = icons::read_pack_file(R"({"name":"Sea",)" + kColours + "}");
    ASSERT_TRUE(renamed);
    // Steps: the record, each profile, "pack.json", the folder.
    for (int cut = 0; cut < kProfiles + 3; ++cut) {
        World w;
        w.theme_folder("Ocean", "Ocean");
        for (int i = 0; i < kProfiles; ++i) w.profile_on(fmt::format("{}.json", i), i % 2 ? "ocean" : "Ocean");
        w.profile_on("other.json", "Forest");
        icons::reload_themes_and_log(w.packs());
        int steps = 0;
        set_theme_rename_step([&] {
            if (steps++ == cut) throw Cut{};
        });
        EXPECT_THROW((void)save_theme(*w.ctx.shared, "Ocean", *renamed), Cut) << cut;
        set_theme_rename_step({});

        // The next start: the themes and profiles as the disk has them.
        icons::reload_themes_and_log(w.packs());
        w.ctx.shared->lock()->profile_list.clear();
        core::reload_profiles(*w.ctx.shared);
        resume_theme_rename(*w.ctx.shared);

        const std::string expected = cut <= kProfiles ? "Ocean" : "Sea";
        for (int i = 0; i < kProfiles; ++i) {
            const auto pack = w.pack_of(fmt::format("{}.json", i));
            ASSERT_TRUE(pack) << cut;
            EXPECT_TRUE(base::equal_ascii_no_case(*pack, expected)) << cut << ": " << *pack;
            const auto theme = icons::find_theme(*pack);
            ASSERT_NE(theme, nullptr) << cut << ": " << *pack;
            EXPECT_EQ(theme->name, expected) << cut;
            EXPECT_NE(theme->folder, std::nullopt) << cut;
        }
        EXPECT_EQ(w.pack_of("other.json"), "Forest") << cut;
        EXPECT_FALSE(fs::exists(w.data() / "theme-rename.json")) << cut;
        // Started again, nothing is left to do.
        resume_theme_rename(*w.ctx.shared);
        EXPECT_EQ(w.pack_of("0.json"), expected) << cut;
    }
}

// A save the disk holds past the writer's limit is answered as slow at once; what became of it
// follows in the log.
TEST(ThemeCommands, ASaveTheDiskHoldsIsToldAsSlow) {
    auto clock = std::make_shared<platform::ManualClock>();
    World w(std::make_shared<platform::FileWriter>(platform::disk_writes(), clock, nullptr));
    w.theme_folder("Ocean", "Ocean");
    w.profile_on("a.json", "Ocean");
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    set_theme_rename_step([&] {
        if (!std::exchange(first, false)) return;
        held.set_value();
        released.wait();
    });
    std::promise<Outcome> answered;
    w.command("save_theme").later(
        w.ctx, CommandArgs::from_call("save_theme", R"({"oldName":"Ocean","theme":{"name":"Sea",)" + kColours + "}}"),
        [&, once = std::make_shared<std::once_flag>()](Outcome outcome) {
            std::call_once(*once, [&] { answered.set_value(std::move(outcome)); });
        });
    held.get_future().wait();
    clock->advance(platform::kSlowWrite);
    const auto answer = answered.get_future().get();
    EXPECT_EQ(answer ? std::string("answered as written") : answer.error(), slow_save_sentence("the theme Sea"));
    release.set_value();
    ASSERT_TRUE(testing::files_written(*w.ctx.shared));
    set_theme_rename_step({});
    EXPECT_EQ(w.pack_of("a.json"), "Sea");
    EXPECT_NE(testing::read_log(w.dir / "logs/corvanel.log").find("Saved the theme Sea after all"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::commands
