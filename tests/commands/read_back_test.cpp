// What the program writes it reads back: every writer of a file the program reads again under
// a bound refuses a save its reader would refuse, with one sentence, and leaves the files as
// they were. And every folder the program makes for itself, or finds at start-up in its data
// folder, is its user's alone whatever the umask.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/sequences.h"
#include "actions/store.h"
#include "app/startup.h"
#include "core/settings_file.h"
#include "devices/deck_setup.h"
#include "devices/device_models.h"
#include "editor_world.h"
#include "import/picture_store.h"
#include "import/summary.h"
#include "live/claude_link.h"
#include "log/log.h"
#include "platform/desktop/clipboard.h"
#include "profiles/profile_json.h"
#include "profiles/storage.h"
#include "log_reading.h"

namespace corvanel::testing {
namespace {

namespace fs = std::filesystem;

// Every file under `folder` with its size and a hash of what it holds.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        out[fs::relative(entry.path(), folder).string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

// A profile on deck-a whose one key's title makes its file longer than a load reads, while
// the profile as the editor sends it stays within that.
profiles::Profile profile_past_the_bound(std::string name) {
    auto profile = test_profile(std::move(name), "deck-a", "");
    profiles::Key key;
    key.title = std::string(profiles::kMaxProfileFileBytes - 100, 'x');
    profile.pages.front().keys[0] = std::move(key);
    return profile;
}

// The save_profile call of that profile, as the editor sends it.
std::string save_past_the_bound(std::string name, std::string_view old_name = "") {
    std::string args = "{";
    if (!old_name.empty()) args += R"("oldName":")" + std::string(old_name) + R"(",)";
    return args + R"("profile":)" + profiles::profile_to_editor(profile_past_the_bound(std::move(name))) +
           "}";
}

struct LoggedWorld : EditorWorld {
    LoggedWorld() {
        fs::create_directories(dir / "logs");
        log::set_log_folder(dir / "logs");
    }
    std::string log() const {
        return read_log(dir / "logs" / "corvanel.log");
    }
};

// One writer of a file the program reads back, made to save past its reader's bound.
struct Writer {
    std::string name;
    std::function<void(LoggedWorld&)> arrange;
    // Saves; gives the answer, or none where the sentence goes to the log.
    std::function<std::optional<std::string>(LoggedWorld&)> save;
    // The sentence, given the world (files are named by their full path).
    std::function<std::string(const LoggedWorld&)> sentence;
};

void nothing(LoggedWorld&) {}

const Writer kWriters[] = {
    {"NewProfileFromTheEditor", nothing,
     [](LoggedWorld& w) { return w.call("save_profile", save_past_the_bound("Big")); },
     [](const LoggedWorld&) { return "err:The profile Big is too large to save"; }},
    {"ProfileTheEditorSavesAgain", nothing,
     [](LoggedWorld& w) { return w.call("save_profile", save_past_the_bound("Work", "Work")); },
     [](const LoggedWorld&) { return "err:The profile Work is too large to save"; }},
    {"ImportedProfile", nothing,
     [](LoggedWorld& w) -> std::optional<std::string> {
         import::ProfileWriter writer(w.data / "profiles", "Elgato - ", {}, {});
         import::ImportSummary summary;
         auto written = writer.write("Big", "deck-a", profile_past_the_bound("Big").pages, summary);
         EXPECT_TRUE(summary.brought.empty());
         return written ? "ok" : written.error();
     },
     [](const LoggedWorld&) { return "The profile Big is too large to save"; }},
    {"DeckSetUpOnAModelFileWithinTheBound",
     [](LoggedWorld& w) {
         const std::string notes(devices::kMaxModelFileBytes - 60, 'n');
         write_file(w.data / "devices" / "big.json", R"({"id":"big","image":{},"notes":")" + notes + R"("})");
     },
     [](LoggedWorld& w) -> std::optional<std::string> {
         devices::Setup setup;
         setup.template_id = "big";
         setup.mirror = "none";
         auto saved = devices::save_deck_setup(*w.shared, setup);
         return saved ? *saved : saved.error();
     },
     [](const LoggedWorld&) { return "The deck model big is too large to save"; }},
    // Half the settings' room is taken by one deck's choice, the other half by another's.
    {"SettingsOfADeckChoice",
     [](LoggedWorld& w) {
         w.shared->lock()->showing = {{"deck-b", std::string(core::kMaxSettingsFileBytes / 2, 'b')}};
     },
     [](LoggedWorld& w) {
         return w.call("show_on_deck", R"({"device":"deck-a","name":")" +
                                           std::string(core::kMaxSettingsFileBytes / 2, 'n') + R"("})");
     },
     [](const LoggedWorld&) {
         return "err:The settings are too large to save, because the name of the profile " + std::string(59, 'n') +
                "… takes up the room: give it a shorter name";
     }},
    // Four models show Work: renamed, their choices would take the settings past the bound.
    {"SettingsOfAProfileRename",
     [](LoggedWorld& w) {
         w.shared->lock()->showing = {
             {"deck-a", "Work"}, {"deck-b", "Work"}, {"deck-c", "Work"}, {"deck-d", "Work"}};
     },
     [](LoggedWorld& w) {
         auto renamed = test_profile(std::string(core::kMaxSettingsFileBytes / 4, 'r'), "deck-a", "");
         return w.call("save_profile",
                       R"({"oldName":"Work","profile":)" + profiles::profile_to_editor(renamed) + "}");
     },
     [](const LoggedWorld&) {
         return "err:The settings are too large to save, because the name of the profile " + std::string(59, 'r') +
                "… takes up the room: give it a shorter name";
     }},
    {"Clip", [](LoggedWorld& w) { write_file(w.data / "clips" / "slot.txt", "kept before"); },
     [](LoggedWorld& w) -> std::optional<std::string> {
         auto clipboard = std::make_shared<platform::FakeClipboard>();
         clipboard->put(std::string(actions::kMaxClipFileBytes + 1, 'c'));
         w.shared->action().desktop.clipboard = clipboard;
         actions::clip_thread("slot", w.shared, true);
         EXPECT_EQ(actions::clip_text(*w.shared, "slot"), "kept before");
         return std::nullopt;
     },
     [](const LoggedWorld& w) { return (w.data / "clips" / "slot.txt").string() + " is too large to save"; }},
};

void PrintTo(const Writer& writer, std::ostream* out) {
    *out << writer.name;
}

class ReadBack : public ::testing::TestWithParam<Writer> {};

// A save its reader would refuse is refused with one sentence and touches no file: no new
// file, no temporary file, the file there before as it was, and nothing changed in memory.
TEST_P(ReadBack, ASavePastTheReadersBoundIsRefusedAndWritesNothing) {
    const Writer& writer = GetParam();
    LoggedWorld w;
    ASSERT_TRUE(
        profiles::save_profile_file(w.data / "profiles" / "Work.json", test_profile("Work", "deck-a", "")));
    w.shared->lock()->profile_list = {test_profile("Work", "deck-a", "Work.json")};
    write_file(w.data / "settings.json", "{}");
    writer.arrange(w);
    const auto before = files_under(w.data);

    const auto answer = writer.save(w);
    if (answer) {
        EXPECT_EQ(*answer, writer.sentence(w));
    } else {
        EXPECT_NE(w.log().find(" " + writer.sentence(w) + "\n"), std::string::npos) << w.log();
    }
    EXPECT_EQ(files_under(w.data), before);
    EXPECT_EQ(w.shared->lock()->profile_list.size(), 1u);
    EXPECT_EQ(w.shared->lock()->profile_list.front().name, "Work");
    EXPECT_TRUE(core::settings_text_to_save(w.shared->lock()->settings()))
        << "the settings ran past their file";
    EXPECT_EQ(w.events->count("changed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, ReadBack, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return info.param.name; });

// The profile the editor sends past the bound is within the channel's frame and the bound
// itself: only its file, indented, is too large.
TEST(ReadBackBound, IsTheWrittenFilesNotTheCallsSize) {
    const auto big = profile_past_the_bound("Big");
    EXPECT_LT(profiles::profile_to_editor(big).size(), profiles::kMaxProfileFileBytes);
    EXPECT_GT(profiles::profile_to_text(big)->size(), profiles::kMaxProfileFileBytes);
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Every folder under `root` whose mode isn't 0700, with its mode.
std::map<std::string, std::string> folders_open_to_others(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && mode_of(entry.path()) != 0700)
            out[fs::relative(entry.path(), root).string()] = fmt::format("{:04o}", mode_of(entry.path()));
    }
    return out;
}

// The process's umask, set for as long as it lives.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// Under a umask of 002 a folder made by the program would otherwise be open to the user's
// group: start-up closes those an earlier version left so, and each store makes its own 0700.
TEST(OwnFolders, AreTheUsersAloneUnderAUmaskOf002) {
    TempDir dir;
    {
        const Umask group_writes(002);
        // What an earlier version left in a data folder of the user's: the theme packs and a
        // theme folder open to the group. Start-up closes them and makes the profiles folder.
        const fs::path data = dir / "config" / "Corvanel";
        fs::create_directories(data / "packs" / "Old");
        fs::permissions(data, fs::perms::owner_all);
        ASSERT_EQ(mode_of(data / "packs" / "Old"), 0775u);
        platform::FixedKnownFolders folders(data, dir / "state" / "Corvanel" / "logs");
        // The walk that closes them goes on beside the start; it is waited for here.
        auto walked = std::make_shared<std::promise<void>>();
        auto started = app::start_up(folders, {}, [walked](const fs::path& folder) {
            platform::close_store_folders(folder);
            walked->set_value();
        });
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(files_written(*started->shared));
        EXPECT_TRUE(fs::is_directory(data / "profiles"));
        ASSERT_EQ(walked->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(folders_open_to_others(data), (std::map<std::string, std::string>{}));
    }

    // Each store the program makes in a data folder that holds none yet.
    LoggedWorld w;
    fs::remove_all(w.data / "profiles");
    fs::permissions(w.data, fs::perms::owner_all);
    {
        const Umask group_writes(002);
        EXPECT_EQ(
            w.call("save_profile", R"({"profile":{"name":"New","device":"deck-a","pages":[{"name":"P"}]}})"),
            "ok:null");
        EXPECT_EQ(
            w.call("save_theme",
                   R"({"theme":{"name":"Mine","background":"#000000","icon":"#FFFFFF","text":"#FFFFFF"}})"),
            R"(ok:"Mine")");
        devices::Setup setup;
        setup.template_id = "mirabox-n3-v3";
        setup.mirror = "none";
        EXPECT_TRUE(devices::save_deck_setup(*w.shared, setup));
        actions::update_counter(*w.shared, {"n", profiles::CounterChange::Add, 1});
        auto clipboard = std::make_shared<platform::FakeClipboard>();
        clipboard->put("text");
        w.shared->action().desktop.clipboard = clipboard;
        actions::clip_thread("slot", w.shared, true);
        write_file(w.dir / "picture.png", "not really a picture");
        EXPECT_TRUE(import::store_key_picture(w.dir / "picture.png", w.data));
        EXPECT_TRUE(live::claude_connect(w.data, *w.environment));
        ASSERT_TRUE(files_written(*w.shared));
    }

    for (const char* store :
         {"profiles", "packs", "packs/Mine", "devices", "counters", "clips", "icons", "claude"})
        EXPECT_TRUE(fs::is_directory(w.data / store)) << store;
    EXPECT_EQ(folders_open_to_others(w.data), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace corvanel::testing
