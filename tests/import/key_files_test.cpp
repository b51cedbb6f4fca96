/*
 * Tests the parts of the import that touch the disk: storing key pictures under a hash of their
 * content, converting a single foreign key with its picture, finding the other programs' folders
 * from the environment, and mapping kept plugin keys when profiles are loaded. Each test builds
 * its files in a temporary folder. The KeyConversion tests call convert several times on one
 * summary, so its counts and notes add up over a test and are checked at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "import/foreign_folders.h"
#include "import/key_mapping.h"
#include "import/picture_store.h"
#include "import/plugin_actions.h"
#include "import_test_support.h"
#include "profiles/storage.h"
#include "temp_dir.h"

namespace corvanel::import {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;
using testing::key_text;
using testing::parse_json;

// Gives the path expected relative to the data folder, with the hash padded to 16 hex digits.
std::string stored_name(std::string_view bytes, std::string_view extension) {
    return fmt::format("icons/{:016x}.{}", fnv1a_64(bytes), extension);
}

TEST(KeyPictureStore, StoresByContentOnceUnderAnAllowedExtension) {
    TempDir dir;
    const fs::path data = dir / "data";
    // Fixed values pin the hash itself down, since stored_name calls the same function and would
    // follow along if it changed.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);

    write_file(dir / "in/photo.JPG", "jpeg bytes");
    write_file(dir / "in/copy.jpg", "jpeg bytes");
    // The two files differ in name and in the case of the extension but not in bytes, so both must
    // give one stored name, with the extension in lower case.
    const auto first = store_key_picture(dir / "in/photo.JPG", data);
    EXPECT_EQ(first, stored_name("jpeg bytes", "jpg"));
    EXPECT_EQ(store_key_picture(dir / "in/copy.jpg", data), first);
    EXPECT_EQ(read_file(data / *first), "jpeg bytes");

    // A stored name that exists already is never written again.
    write_file(data / stored_name("other", "png"), "kept as it was");
    // These bytes hash to the name just filled with different text, so a second write would show
    // in the read below.
    write_file(dir / "in/other.png", "other");
    EXPECT_EQ(store_key_picture(dir / "in/other.png", data), stored_name("other", "png"));
    EXPECT_EQ(read_file(data / stored_name("other", "png")), "kept as it was");

    // Names without a usable extension, and extensions that aren't pictures, get png.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"README", "png"},  {".hidden", "png"}, {"a.b.GIF", "gif"},   {"x.webp", "webp"}, {"x.bmp", "bmp"},
        {"x.jpeg", "jpeg"}, {"run.sh", "png"},  {"page.html", "png"}, {"x.", "png"}};
    // Only the part after the last dot counts, in lower case: a.b.GIF gives gif. The spelling jpeg
    // is kept and not shortened to jpg.
    for (const auto& [name, extension] : names) EXPECT_EQ(stored_picture_extension(name), extension) << name;
}

TEST(KeyPictureStore, AnUnreadableFileGivesNothingAndMakesNoFolder) {
    TempDir dir;
    EXPECT_FALSE(store_key_picture(dir / "missing.png", dir / "data").has_value());
    // A folder with a picture's name exists but can't be read as a file, a different failure from
    // a missing path.
    fs::create_directories(dir / "folder.png");
    EXPECT_FALSE(store_key_picture(dir / "folder.png", dir / "data").has_value());
    // The source has to be read before the data folder is made, or a failed import would leave an
    // empty folder behind.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// dir must stay the first member, because the paths after it are initialized from it. GoogleTest
// makes a new fixture for each test, so summary starts out empty every time.
struct KeyConversion : ::testing::Test {
    TempDir dir;
    fs::path page = dir / "page";
    fs::path data = dir / "data";
    fs::path plugins = dir / "plugins";
    ImportSummary summary;

    profiles::Key convert(std::string_view key) {
        // The first plugin folder is never created, so each conversion also has to cope with a
        // missing one. The last argument is the prefix its notes carry.
        return convert_imported_key(parse_json(key), page, {dir / "missing-plugins", plugins}, data, summary,
                                    "P, page 1, row 1, column 1");
    }
};

TEST_F(KeyConversion, TakesTheShownStateItsPictureTitleAndPosition) {
    write_file(page / "Images/one.png", "one");
    write_file(page / "sub/two.png", "two");
    write_file(plugins / "com.example.plugin/icons/three.png", "three");

    // "State" past the end falls back to the first state.
    auto key = convert(R"({"UUID":"com.hotspot.streamdock.page.next","State":3,
        "States":[{"Image":"one.png","Title":"First","TitleAlignment":"center"},{"Image":"sub/two.png"}]})");
    // The bare name one.png is found in the page's Images folder, and the alignment "center" is
    // written as "middle".
    EXPECT_EQ(
        key_text(key),
        fmt::format(
            R"({{"title":"First","titlePos":"middle","icon":"{}","action":{{"type":"page","to":"next"}}}})",
            stored_name("one", "png")));
    key = convert(
        R"({"UUID":"x","State":1,"States":[{"Image":"one.png"},{"Image":"./sub/../two.png","Title":"T"}]})");
    // The shown state's path is refused, and the picture of the first state doesn't take its
    // place.
    EXPECT_EQ(key.icon, std::nullopt);
    key = convert(R"({"UUID":"x","State":1,"States":[{},{"Image":"sub/./two.png","TitleAlignment":"Top"}]})");
    // A "." inside the path is accepted, unlike one at its start, and sub/two.png is found in the
    // page folder itself.
    EXPECT_EQ(key.icon, stored_name("two", "png"));
    EXPECT_EQ(key.title_pos, std::nullopt);
    // Plugin folders are searched entry by entry, with the usual extensions tried.
    key = convert(R"({"UUID":"x","States":[{"Image":"icons/three"}]})");
    EXPECT_EQ(key.icon, stored_name("three", "png"));

    // Four keys were converted: the page key counts as ready, the three with the id "x" as kept.
    EXPECT_EQ(summary.kept, (std::map<std::string, std::uint64_t>{{"Other Stream Dock plugins", 3}}));
    EXPECT_EQ(summary.ready, (std::map<std::string, std::uint64_t>{{"Pages", 1}}));
}

TEST_F(KeyConversion, PicturePathsThatLeaveTheirFolderGiveNoPicture) {
    // The file is really there, so a missing file can't be the reason why a path leading to it
    // gives no picture.
    write_file(dir / "secret.png", "secret");
    // Both exist, so only the rules on a leading "." part and on drawings refuse them.
    write_file(page / "pic.SVG", "<svg/>");
    write_file(page / "pic.png", "picture");
    fs::create_directories(page);
    // As text, link.png and up/secret.png stay inside the page folder; they leave it only once the
    // links are followed.
    fs::create_symlink(dir / "secret.png", page / "link.png");
    fs::create_directory_symlink(dir.path(), page / "up");
    for (std::string_view image :
         {"../secret.png", "..\\secret.png", "/etc/passwd", "\\x.png", "C:\\secret.png", "C:secret.png",
          "./pic.png", "", "link.png", "up/secret.png", "pic.SVG"}) {
        std::string quoted;
        // Quoting doubles the backslashes, so the converter gets each path exactly as listed.
        json::append_quoted(quoted, image);
        const auto key =
            convert(fmt::format(R"({{"UUID":"x","Name":"Named","States":[{{"Image":{}}}]}})", quoted));
        EXPECT_EQ(key.icon, std::nullopt) << image;
        // Without picture and title, the action's display name becomes the title.
        EXPECT_EQ(key.title, "Named") << image;
    }
    // No case stored a picture, not even one that the key then left out.
    EXPECT_FALSE(fs::exists(data / "icons"));
}

TEST_F(KeyConversion, KeysThatDrawTheirOwnFaceKeepAnEmptyTitleAndNotesCarryThePrefix) {
    // The name "CPU" isn't used as the title here, unlike for the key after it.
    auto key = convert(R"({"UUID":"com.hotspot.stream.cpu","Name":"CPU"})");
    EXPECT_EQ(key.title, "");
    // "States" is text instead of a list; the key still converts and falls back to its name.
    key = convert(R"({"UUID":"com.elgato.streamdeck.page.goto","Name":"Go","States":"odd"})");
    EXPECT_EQ(key.title, "Go");
    EXPECT_EQ(
        summary.notes.texts(),
        std::vector<std::string>{
            "P, page 1, row 1, column 1: a Go to page key, set to page 1: check it goes where it should"});
}

TEST(ForeignFolders, LooksInTheConfigFolderThenTheWinePrefix) {
    TempDir home;
    platform::FakeEnvironment env({{"HOME", home.path().string()}, {"USER", "me"}});
    // The home folder exists but holds neither program's folder yet.
    EXPECT_EQ(find_stream_dock_folder(env), std::nullopt);
    EXPECT_EQ(find_elgato_profiles_folder(env), std::nullopt);

    const fs::path wine = home / ".wine/drive_c/users/me/AppData/Roaming";
    fs::create_directories(wine / "HotSpot/StreamDock/profiles");
    fs::create_directories(wine / "Elgato/StreamDeck/ProfilesV2");
    // The first search gives the folder above profiles, the second the profiles folder itself.
    EXPECT_EQ(find_stream_dock_folder(env), wine / "HotSpot/StreamDock");
    EXPECT_EQ(find_elgato_profiles_folder(env), wine / "Elgato/StreamDeck/ProfilesV2");

    // The Wine folders are still there, so these results show that the config folder wins, and
    // ProfilesV3 over ProfilesV2 within it.
    fs::create_directories(home / ".config/HotSpot/StreamDock/profiles");
    fs::create_directories(home / ".config/Elgato/StreamDeck/ProfilesV2");
    fs::create_directories(home / ".config/Elgato/StreamDeck/ProfilesV3");
    EXPECT_EQ(find_stream_dock_folder(env), home / ".config/HotSpot/StreamDock");
    EXPECT_EQ(find_elgato_profiles_folder(env), home / ".config/Elgato/StreamDeck/ProfilesV3");

    // XDG_CONFIG_HOME and WINEPREFIX move both places; relative values are ignored.
    env.set("XDG_CONFIG_HOME", (home / "cfg").string());
    env.set("WINEPREFIX", (home / "prefix").string());
    // Neither folder was created: roaming_folders lists candidates without looking at the disk.
    EXPECT_EQ(roaming_folders(env),
              (std::vector<fs::path>{home / "cfg", home / "prefix/drive_c/users/me/AppData/Roaming"}));
    env.set("XDG_CONFIG_HOME", "relative");
    // A user name with a path in it would lead out of the users folder, so the Wine candidate is
    // dropped although WINEPREFIX is still set.
    env.set("USER", "../x");
    EXPECT_EQ(roaming_folders(env), std::vector<fs::path>{home / ".config"});
}

TEST(PluginActionMap, TheProfileLoaderTurnsKeptKeysIntoMappedActions) {
    TempDir dir;
    write_file(dir / "p.json", R"({"name":"P","device":"d","pages":[{"name":"Main","keys":{
        "0":{"action":{"type":"unsupported","from":"com.hotspot.stream.memory"}},
        "1":{"action":{"type":"unsupported","from":"com.example.unknown"}},
        "2":{"holdAction":{"type":"unsupported","from":"com.hotspot.stream.memory"}}}}]})");
    std::vector<std::string> messages;
    const auto list = profiles::load_profiles(dir.path(), {}, messages, *plugin_action_map());
    // This has to be an ASSERT, since the lines after it index into the list.
    ASSERT_EQ(list.size(), 1u);
    const auto& keys = list[0].pages[0].keys;
    EXPECT_EQ(key_text(keys.at(0)), R"({"action":{"type":"stat","metric":"memory"}})");
    EXPECT_EQ(key_text(keys.at(1)), R"({"action":{"type":"unsupported","from":"com.example.unknown"}})");
    // A hold action is left as it was, although the same id is mapped when it is the key's main
    // action.
    EXPECT_EQ(key_text(keys.at(2)),
              R"({"holdAction":{"type":"unsupported","from":"com.hotspot.stream.memory"}})");
}

}  // namespace
}  // namespace corvanel::import
