/*
 * Runs the Stream Dock conversion against small folder trees built in a temporary directory and
 * checks what it leaves behind. Each test writes manifests, pictures or settings below the
 * fixture's dock path, calls convert(), and then reads the result back with the program's own
 * profile loader through written(), so a profile file the loader complains about fails the test
 * too. The returned report and the list of shown profiles are checked beside the files. The
 * failure test puts plain files where folders are needed.
 */
#include "import/stream_dock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "import_test_support.h"
#include "platform/base/environment.h"
#include "profiles/storage.h"
#include "temp_dir.h"

namespace corvanel::import {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;
using testing::key_text;

// Fills in only the id, the names Stream Dock uses for the deck and the layout. Rows come before
// columns here, whereas action positions in a manifest are written column first.
devices::SharedDeviceDef model(std::string id, std::vector<std::string> dock_names, std::uint64_t rows,
                               std::uint64_t cols) {
    auto def = std::make_shared<devices::DeviceDef>();
    def->id = std::move(id);
    def->stream_dock_models = std::move(dock_names);
    def->layout = {rows, cols};
    return def;
}

// The order of the members matters: dock and data are built from dir, and members are initialised
// in the order they are declared. deck-a has 3 rows of 5 columns, so its keys are numbered 0 to
// 14, and it answers to two Stream Dock names.
struct StreamDockImport : ::testing::Test {
    TempDir dir;
    fs::path dock = dir / "HotSpot/StreamDock";
    fs::path data = dir / "data";
    platform::FakeEnvironment env;
    std::vector<devices::SharedDeviceDef> models{model("deck-a", {"293V3", "293"}, 3, 5),
                                                 model("deck-b", {"N4"}, 2, 5)};

    void profile(const std::string& folder, const std::string& manifest) {
        write_file(dock / "profiles" / folder / "manifest.json", manifest);
    }
    // Pages sit in a second "profiles" folder inside the profile's own folder, each with its own
    // manifest.
    void page(const std::string& folder, const std::string& page_id, const std::string& manifest) {
        write_file(dock / "profiles" / folder / "profiles" / page_id / "manifest.json", manifest);
    }
    // Reads dock, models and env at the time of the call, so a test may change them first, as the
    // Wine test does with dock.
    tl::expected<ConversionResult, std::string> convert() {
        return convert_stream_dock_profiles(dock, models, data, env);
    }
    // Call it after convert(). It fails the test if the loader has any message, and returns the
    // profiles in the order of their file names, not of their source folders.
    std::vector<profiles::Profile> written() {
        std::vector<std::string> messages;
        auto list = profiles::load_profiles(data / "profiles", {}, messages, profiles::no_plugin_actions());
        // The streamed text is evaluated only when the check fails, so front() is not reached on
        // an empty list.
        EXPECT_TRUE(messages.empty()) << messages.front();
        return list;
    }
};

TEST_F(StreamDockImport, ConvertsKnownDecksProfilesAndReportsTheRest) {
    // A and B are both listed as shown and both belong to deck-a. The line Device=293 decides for
    // B, whose DeviceUUID is 293. The carriage returns must not end up in the values, or neither
    // the folder names nor the device would match.
    write_file(
        dock / "config/StreamDockConfig.ini",
        "[General]\r\nsdProfileName=A.sdProfile\r\nsdProfileName=B.sdProfile\r\nDevice=293\r\nDevice=N4\r\n");
    const std::string next =
        R"({"UUID":"com.hotspot.streamdock.page.next","States":[{"Image":"Images/n.png","Title":"Next"}]})";
    // The spaces around the name are trimmed. Of the four page entries, 7 is no string and is
    // dropped, while "gone" has no folder but keeps its place as an empty page, which leaves three
    // pages.
    profile("A.sdProfile",
            R"({"Name":" Work ","DeviceUUID":"293V3","Pages":{"Pages":["p1","gone",7,"p2"]}})");
    // Positions are column,row. "5,0" lies beyond the last column, 4, and "x" is no position, so
    // both are dropped. "1,1" is a valid position with an unusable action and still becomes a key.
    page("A.sdProfile", "p1",
         fmt::format(R"({{"Actions":{{"0,0":{0},"4,2":{0},"5,0":{0},"x":{0},"1,1":"odd"}}}})", next));
    page("A.sdProfile", "p2", R"({"Actions":{"0,1":{"UUID":"com.example.plugin","Name":"Plug"}}})");
    write_file(dock / "profiles/A.sdProfile/profiles/p1/Images/n.png", "png");
    // The same name again, the shown one of the deck the app has selected, pages from its own manifest.
    profile("B.sdProfile", R"({"Name":"Work","DeviceUUID":"293","Pages":{"Pages":[]},"Actions":{}})");
    write_file(
        dock / "profiles/B.sdProfile/manifest.json",
        R"({"Name":"Work","DeviceUUID":"293","Pages":{"Pages":[]},"Actions":{"2,0":{"UUID":"com.hotspot.stream.cpu"}}})");
    // Of the folders from here on only F is converted. C and D give a count and a note, E is
    // passed over because its ending differs in case, and G and H share one unknown deck. With A
    // and B that makes the 3 profiles written.
    profile("C.sdProfile", R"({"Name":"NoDevice"})");
    profile("D.sdProfile", "{broken");
    profile("E.sdprofile", R"({"Name":"Lower","DeviceUUID":"293V3"})");
    profile("F.sdProfile", R"({"Name":"","DeviceUUID":"N4"})");
    profile("G.sdProfile", R"({"DeviceUUID":"XL"})");
    profile("H.sdProfile", R"({"DeviceUUID":"XL"})");

    auto result = convert();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->written, 3u);
    EXPECT_EQ(result->shown, (ShownPairs{{"deck-a", "Work (2)"}}));

    const auto list = written();
    ASSERT_EQ(list.size(), 3u);
    // F has an empty name and takes the app's name instead. The list is in file name order, where
    // "Work (2).json" precedes "Work.json" because a blank sorts before a dot.
    EXPECT_EQ(list[0].file, "Stream Dock - Stream Dock.json");
    EXPECT_EQ(list[0].device, "deck-b");
    EXPECT_EQ(list[1].file, "Stream Dock - Work (2).json");
    EXPECT_EQ(list[1].pages.size(), 1u);
    EXPECT_EQ(list[1].pages[0].name, "Page 1");
    // Position "2,0" is row 0, column 2, so key 0 * 5 + 2 = 2.
    EXPECT_EQ(key_text(list[1].pages[0].keys.at(2)), R"({"action":{"type":"stat","metric":"cpu"}})");
    const auto& work = list[2];
    EXPECT_EQ(work.name, "Work");
    EXPECT_EQ(work.device, "deck-a");
    ASSERT_EQ(work.pages.size(), 3u);
    EXPECT_EQ(work.pages[0].name, "Page 1");
    EXPECT_EQ(work.pages[1].keys.size(), 0u);
    EXPECT_EQ(work.pages[2].name, "Page 3");
    ASSERT_EQ(work.pages[0].keys.size(), 3u);  // 0,0 4,2 and the odd key at 1,1
    // Position "4,2" is key 2 * 5 + 4 = 14. Both keys name the same picture and must share one
    // stored icon.
    EXPECT_EQ(work.pages[0].keys.at(14).icon, work.pages[0].keys.at(0).icon);
    EXPECT_TRUE(fs::exists(data / *work.pages[0].keys.at(0).icon));
    // Position "0,1" is key 1 * 5 + 0 = 5. Without a title in its States, the key takes the
    // action's Name.
    EXPECT_EQ(work.pages[2].keys.at(5).title, "Plug");

    const std::string& report = result->report;
    // Four keys are the three of page 1 plus the one of page 3; the empty page adds none.
    EXPECT_NE(report.find("  Work: 3 pages, 4 keys\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Work (2): 1 pages, 1 keys  (now showing)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Please check:\n"
                          "  Work, page 2: missing, brought across empty\n"
                          "  D.sdProfile: its manifest.json couldn't be read\n"),
              std::string::npos)
        << report;
    EXPECT_NE(
        report.find(
            "Not brought across: 3 profiles for decks Corvanel doesn't know yet: XL (2), unknown (1).\n"),
        std::string::npos)
        << report;

    // A second run replaces the same files.
    ASSERT_TRUE(convert().has_value());
    // Name clashes are settled within one run, not against files already there, so a repeat
    // doesn't produce a "Work (3)".
    EXPECT_EQ(written().size(), 3u);
}

TEST_F(StreamDockImport, WithoutTheSettingsFileNothingIsShownAndTheFirstShownProfileOfAModelWins) {
    profile("A.sdProfile", R"({"Name":"One","DeviceUUID":"293V3"})");
    auto result = convert();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->shown.empty());
    // The profile's own manifest serves as its only page.
    EXPECT_EQ(written().at(0).pages.size(), 1u);

    // No profile has the device "other", so the order of the sdProfileName lines decides and A
    // wins over B. The lines also work without a [General] heading and with plain line feeds.
    write_file(dock / "config/StreamDockConfig.ini",
               "sdProfileName=A.sdProfile\nsdProfileName=B.sdProfile\nDevice=other\n");
    profile("B.sdProfile", R"({"Name":"Two","DeviceUUID":"293V3"})");
    result = convert();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->shown, (ShownPairs{{"deck-a", "One"}}));
}

// Such an id is treated like a missing page: it keeps its place, has no keys and gets the same
// note.
TEST_F(StreamDockImport, PageIdsThatAreNotPlainNamesReadNothingOutsideTheProfile) {
    write_file(dir / "outside/manifest.json",
               R"({"Actions":{"0,0":{"UUID":"com.hotspot.streamdock.page.next"}}})");
    profile(
        "A.sdProfile",
        R"({"Name":"Evil","DeviceUUID":"293V3","Pages":{"Pages":["../../../../outside","/tmp","a/../b"]}})");
    auto result = convert();
    ASSERT_TRUE(result.has_value());
    const auto list = written();
    ASSERT_EQ(list.at(0).pages.size(), 3u);
    for (const auto& p : list.at(0).pages) EXPECT_TRUE(p.keys.empty());
    EXPECT_NE(result->report.find("  Evil, page 1: missing, brought across empty\n"), std::string::npos);
}

// "A/B" and "A_B" differ as names but make the same file name, so the second gets a number. The
// two names of 300 letters are too long for a usual file name, yet the profiles keep them in full,
// and the number must survive the shortening of the file name.
TEST_F(StreamDockImport, NamesThatMakeTheSameOrAnOverlongFileNameEachKeepAFile) {
    const std::string long_name(300, 'L');
    profile("1.sdProfile", R"({"Name":"A/B","DeviceUUID":"293V3"})");
    profile("2.sdProfile", R"({"Name":"A_B","DeviceUUID":"293V3"})");
    profile("3.sdProfile", fmt::format(R"({{"Name":"{}","DeviceUUID":"293V3"}})", long_name));
    profile("4.sdProfile", fmt::format(R"({{"Name":"{}","DeviceUUID":"293V3"}})", long_name));
    auto result = convert();
    ASSERT_TRUE(result.has_value()) << result.error();
    std::set<std::string> names;
    for (const auto& p : written()) names.insert(p.name);
    EXPECT_EQ(names, (std::set<std::string>{"A/B", "A_B (2)", long_name, long_name + " (2)"}));
}

// The image names "images/own" and "shipped" have no ending; the search finds the .png and the
// .jpg, and the stored icon keeps the ending found. A picture that isn't found leaves the key
// without an icon and doesn't fail the conversion.
TEST_F(StreamDockImport, PicturesComeFromThePageOrThePluginFolders) {
    write_file(dock / "plugins/com.a.sdPlugin/images/own.png", "own plugin");
    write_file(dir / "Programs/StreamDock AJAZZ/plugins/com.b.sdPlugin/shipped.jpg", "shipped plugin");
    write_file(dir / "Programs/Other/plugins/com.c.sdPlugin/other.png", "not searched");
    env.set("ProgramFiles", (dir / "Programs").string());
    profile("A.sdProfile", R"({"Name":"P","DeviceUUID":"293V3","Actions":{
        "0,0":{"UUID":"x","States":[{"Image":"images/own"}]},
        "1,0":{"UUID":"x","States":[{"Image":"shipped"}]},
        "2,0":{"UUID":"x","States":[{"Image":"other.png"}]}}})");
    ASSERT_TRUE(convert().has_value());
    // The keys are copied because the list that written() returns is gone at the end of this
    // statement.
    const auto keys = written().at(0).pages.at(0).keys;
    ASSERT_TRUE(keys.at(0).icon && keys.at(1).icon);
    EXPECT_EQ(read_file(data / *keys.at(0).icon), "own plugin");
    EXPECT_EQ(read_file(data / *keys.at(1).icon), "shipped plugin");
    EXPECT_TRUE(keys.at(1).icon->ends_with(".jpg"));
    EXPECT_FALSE(keys.at(2).icon.has_value());
}

// ProgramFiles isn't set in this test, so the program folders have to be worked out from dock,
// which lies below drive_c.
TEST_F(StreamDockImport, InAWinePrefixThePrefixsProgramFoldersHoldThePlugins) {
    const fs::path drive = dir / "prefix/drive_c";
    dock = drive / "users/me/AppData/Roaming/HotSpot/StreamDock";
    write_file(drive / "Program Files (x86)/Stream Dock/plugins/com.b.sdPlugin/shipped.png",
               "shipped plugin");
    profile("A.sdProfile", R"({"Name":"P","DeviceUUID":"293V3","Actions":{
        "0,0":{"UUID":"x","States":[{"Image":"shipped.png"}]}}})");
    ASSERT_TRUE(convert().has_value());
    const auto keys = written().at(0).pages.at(0).keys;
    ASSERT_TRUE(keys.at(0).icon.has_value());
    EXPECT_EQ(read_file(data / *keys.at(0).icon), "shipped plugin");
}

TEST_F(StreamDockImport, FailsWhenItsProfilesCantBeListedOrAProfileCantBeSaved) {
    write_file(dock / "profiles", "not a folder");
    EXPECT_EQ(convert().error(), "Couldn't read Stream Dock's profiles: Not a directory");

    // The plain file has to go first, or the profile's folder couldn't be created in its place.
    fs::remove(dock / "profiles");
    profile("A.sdProfile", R"({"Name":"One","DeviceUUID":"293V3"})");
    // Clears whatever the failed run may have left, so that a plain file can take the folder's
    // name; remove_all accepts a path that doesn't exist. This time reading succeeds and saving
    // fails, and the error is the system's message without a prefix.
    fs::remove_all(data / "profiles");
    write_file(data / "profiles", "a file in the profiles folder's place");
    EXPECT_EQ(convert().error(), "Not a directory");
}

}  // namespace
}  // namespace corvanel::import
