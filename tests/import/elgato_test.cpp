#include "import/elgato.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "allocation_meter.h"
#include "archive_writer.h"
#include "hostile_exports.h"
#include "import_test_support.h"
#include "profiles/storage.h"
#include "temp_dir.h"

namespace corvanel::import {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;
using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::key_text;
using testing::write_archive;

constexpr std::string_view kPageUuid = "4b2a9b8e-1f3c-4d5e-9f60-7a8b9c0d1e2f";

TEST(SamePageId, MatchesByNameOrByTheIdsBase32Form) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"Second", "second", true},
        {"second", "", false},
        {"", "", false},
        {"9CL9N3GV7H6LT7R0FA5PO38U5S", std::string(kPageUuid), true},
        {"9cl9n3gw7h6lt7r0fa5po38u5z", std::string(kPageUuid), true},  // W reads as V; 26th ignored
        {"9CL9N3GV7H6LT7R0FA5PO38U", std::string(kPageUuid), false},   // too short
        {"9CL9N3GV7H6LT7R0FA5PO38V5S", std::string(kPageUuid), false},
        {"VVVVVVVVVVVVVVVVVVVVVVVVVS", "ffffffffffffffffffffffffffffffff", true},
        {"VVVVVVVVVVVVVVVVVVVVVVVVVS", "ffffffff-ffff-ffff-ffff-fffffffffffg", false},
        {"VVVVVVVVVVVVVVVVVVVVVVVVVS", "ffffffffffffffffffffffffffffff", false},
    };
    for (const auto& [folder, id, expected] : cases)
        EXPECT_EQ(same_page_id(folder, id), expected) << folder << " " << id;
}

constexpr std::size_t kMiB = 1u << 20;

devices::DeviceDef deck() {
    devices::DeviceDef def;
    def.id = "deck-a";
    def.layout = {3, 5};
    def.display_only = {4};
    return def;
}

struct ElgatoImport : ::testing::Test {
    TempDir dir;
    fs::path root = dir / "StreamDeck/ProfilesV3";
    fs::path data = dir / "data";
    fs::path temp = dir / "tmp";

    std::vector<profiles::Profile> written() {
        std::vector<std::string> messages;
        auto list = profiles::load_profiles(data / "profiles", {}, messages, profiles::no_plugin_actions());
        EXPECT_TRUE(messages.empty());
        return list;
    }
    bool temp_is_empty() { return !fs::exists(temp) || fs::is_empty(temp); }

    // Imports the exported file `file`, which must hold less than 512 MiB at once; the most it
    // held goes into the test's record as `peak_property`.
    ConversionResult import_within_memory(const fs::path& file, const std::string& peak_property) {
        corvanel::testing::AllocationMeter meter;
        auto result = convert_elgato_file(file, temp, deck(), data, {});
        if (corvanel::testing::AllocationMeter::available()) {
            EXPECT_LT(meter.peak(), 512 * kMiB);
            RecordProperty(peak_property, std::to_string(meter.peak()));
        }
        EXPECT_TRUE(result) << result.error();
        return result ? std::move(*result) : ConversionResult{};
    }
};

TEST_F(ElgatoImport, ConvertsBothLayoutsPagesFoldersAndLinks) {
    const std::string open_folder =
        R"({"UUID":"com.elgato.streamdeck.profile.openchild","Settings":{"ProfileUUID":"Extra"}})";
    const std::string to_old =
        R"({"UUID":"com.elgato.streamdeck.profile.switchprofile","Settings":{"ProfileUUID":"BBB"}})";
    const std::string to_nobody =
        R"({"UUID":"com.elgato.streamdeck.profile.switchprofile","Settings":{"ProfileUUID":"zzz"}})";
    const std::string picture = R"({"UUID":"com.example.plugin","States":[{"Image":"icon"}]})";
    // The newer layout: listed pages (one matched through its id's base32 form) and an unlisted folder.
    write_file(root / "AAA.sdProfile/manifest.json",
               fmt::format(R"({{"Name":"Main","Pages":{{"Pages":["{}","nothing"]}}}})", kPageUuid));
    write_file(root / "AAA.sdProfile/Profiles/9cl9n3gw7h6lt7r0fa5po38u5sz/manifest.json",
               fmt::format(R"({{"Name":"Home","Controllers":[
                   {{"Type":"Keypad","Actions":{{"0,0":{},"1,0":{},"2,0":{},"4,0":{},"0,3":{},"3,0":{}}}}},
                   {{"Type":"Encoder","Actions":{{"1,1":{}}}}}]}})",
                           open_folder, to_old, to_nobody, to_old, to_old, picture, to_old));
    write_file(root / "AAA.sdProfile/Profiles/Extra/manifest.json", R"({"Name":"home"})");
    // The older layout: its own keys, inner pages under Profiles that are no profiles of their own.
    write_file(root / "BBB.sdProfile/manifest.json",
               R"({"Name":"Main","Actions":{"0,0":{"UUID":"com.hotspot.stream.cpu"}}})");
    write_file(root / "BBB.sdProfile/Profiles/inner.sdProfile/manifest.json", R"({"Actions":{}})");
    write_file(root / "nested/CCC.sdProfile/manifest.json", "{broken");
    write_file(dir / "StreamDeck/Plugins/com.example.sdPlugin/icon.png", "picture");

    auto result = convert_elgato_profiles(root, deck(), data, {"Main"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->written, 2u);
    const auto list = written();
    ASSERT_EQ(list.size(), 2u);
    const auto& newer = list[0];
    EXPECT_EQ(newer.file, "Elgato - Main (2).json");
    EXPECT_EQ(newer.device, "deck-a");
    ASSERT_EQ(newer.pages.size(), 2u);
    EXPECT_EQ(newer.pages[0].name, "Home");
    EXPECT_FALSE(newer.pages[0].folder);
    EXPECT_EQ(newer.pages[1].name, "home (2)");
    EXPECT_TRUE(newer.pages[1].folder);
    const auto& keys = newer.pages[0].keys;
    EXPECT_EQ(key_text(keys.at(0)), R"x({"glyph":"folder","action":{"type":"page","to":"home (2)"}})x");
    EXPECT_EQ(key_text(keys.at(1)), R"x({"action":{"type":"profile","name":"Main (3)"}})x");
    EXPECT_EQ(key_text(keys.at(2)),
              R"({"action":{"type":"unsupported","from":"com.elgato.streamdeck.profile.switchprofile"}})");
    EXPECT_FALSE(keys.count(4));  // a screen-only position
    EXPECT_FALSE(keys.count(6));  // the knob's key
    ASSERT_TRUE(keys.at(3).icon.has_value());
    EXPECT_TRUE(fs::exists(data / *keys.at(3).icon));

    const auto& older = list[1];
    EXPECT_EQ(older.name, "Main (3)");
    ASSERT_EQ(older.pages.size(), 2u);
    // The first page is the profile's own manifest, named as it names itself; the inner
    // page beside it becomes a folder page.
    EXPECT_EQ(older.pages[0].name, "Main");
    EXPECT_EQ(older.pages[1].name, "Folder 1");
    EXPECT_TRUE(older.pages[1].folder);

    EXPECT_NE(
        result->report.find("Main (2), Home: 2 keys sit past this deck's edge, so they were left out\n"),
        std::string::npos)
        << result->report;
    EXPECT_NE(result->report.find("  Switch profile                             2\n"), std::string::npos)
        << result->report;
    EXPECT_EQ(result->report.find("(now showing)"), std::string::npos);
}

// A profile manifest the Stream Deck app rewrote between the names pass and the profile's
// turn is passed over, as it would have been had it been broken from the start, rather than
// written without its keys.
TEST_F(ElgatoImport, AProfileWhoseManifestBreaksBeforeItsTurnIsPassedOver) {
    const auto own_keys = [](const std::string& name) {
        return R"({"Name":")" + name + R"(","Actions":{"0,0":{"UUID":"com.hotspot.stream.cpu"}}})";
    };
    write_file(root / "A.sdProfile/manifest.json", own_keys("A"));
    write_file(root / "B.sdProfile/manifest.json", own_keys("B"));
    // A is written first: while it is saved, B's manifest breaks.
    auto result = convert_elgato_profiles(root, deck(), data, {}, [&]() -> tl::expected<void, std::string> {
        write_file(root / "B.sdProfile/manifest.json", "{broken");
        return {};
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->written, 1u);
    const auto list = written();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[0].pages.at(0).keys.size(), 1u);
}

TEST_F(ElgatoImport, ARootWithoutProfilesIsAnError) {
    fs::create_directories(root / "a/b");
    EXPECT_EQ(convert_elgato_profiles(root, deck(), data, {}).error(),
              "No Stream Deck profiles were found there");
    EXPECT_FALSE(fs::exists(data / "profiles"));
}

TEST_F(ElgatoImport, AnExportedFileIsUnpackedConvertedAndCleanedUp) {
    const fs::path file = dir / "Work.streamDeckProfile";
    write_archive(file, ArchiveFormat::Zip,
                  {{"W.sdProfile/", "", ArchiveEntry::Kind::Folder},
                   {"W.sdProfile/manifest.json",
                    R"({"Name":"Work","Actions":{"0,0":{"UUID":"com.hotspot.stream.cpu"}}})"}});
    auto result = convert_elgato_file(file, temp, deck(), data, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(written().at(0).name, "Work");
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(ElgatoImport, HostileArchivesAreRefusedWithoutWritingAnything) {
    const std::string manifest = R"({"Name":"Bad","Actions":{}})";
    const std::string links =
        "That profile holds links to other places, or folders nested deeper than any Stream Deck export, so "
        "it "
        "wasn't brought across";
    const std::string large =
        "That file holds more, or larger, files than any Stream Deck export, so it wasn't "
        "brought across";
    const std::string unreadable = "That file couldn't be opened as a Stream Deck profile";
    std::string deep;
    for (int i = 0; i < 17; ++i) deep += "d/";
    std::vector<ArchiveEntry> many;
    for (int i = 0; i < 5000; ++i) many.push_back({fmt::format("P.sdProfile/f{}.txt", i), "x"});
    many.push_back({"P.sdProfile/manifest.json", manifest});

    struct Case {
        std::string what;
        ArchiveFormat format;
        std::vector<ArchiveEntry> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"dot-dot",
         ArchiveFormat::Zip,
         {{"P.sdProfile/manifest.json", manifest}, {"../x", "escaped"}},
         links},
        {"dot-dot inside", ArchiveFormat::Tar, {{"P.sdProfile/../../x", "escaped"}}, links},
        {"absolute", ArchiveFormat::Tar, {{"/tmp/corvanel-absolute-entry", "escaped"}}, links},
        {"symlink",
         ArchiveFormat::Tar,
         {{"P.sdProfile/manifest.json", manifest}, {"P.sdProfile/etc", "/etc", ArchiveEntry::Kind::Symlink}},
         links},
        {"zip symlink",
         ArchiveFormat::Zip,
         {{"P.sdProfile/etc", "/etc", ArchiveEntry::Kind::Symlink}},
         links},
        {"hard link",
         ArchiveFormat::Tar,
         {{"P.sdProfile/manifest.json", manifest},
          {"P.sdProfile/passwd", "/etc/passwd", ArchiveEntry::Kind::Hardlink}},
         links},
        {"device", ArchiveFormat::Tar, {{"P.sdProfile/null", "", ArchiveEntry::Kind::CharDevice}}, links},
        {"deep", ArchiveFormat::Zip, {{deep + "P.sdProfile/manifest.json", manifest}}, links},
        {"many", ArchiveFormat::Zip, many, large},
        {"oversized",
         ArchiveFormat::Zip,
         {{"P.sdProfile/manifest.json", manifest},
          {"P.sdProfile/big.bin", std::string((64u << 20) + 1, '\0')}},
         large},
        {"long name", ArchiveFormat::Tar, {{"P.sdProfile/" + std::string(300, 'n'), "x"}}, large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "hostile.streamDeckProfile";
        write_archive(file, c.format, c.entries);
        auto result = convert_elgato_file(file, temp, deck(), data, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(temp_is_empty());
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists(temp.parent_path() / "x"));
        EXPECT_FALSE(fs::exists("/tmp/corvanel-absolute-entry"));
        EXPECT_FALSE(fs::exists(data / "profiles"));
    }

    // A text file named like an export.
    write_file(dir / "notes.streamDeckProfile", "just some text\n");
    auto result = convert_elgato_file(dir / "notes.streamDeckProfile", temp, deck(), data, {});
    EXPECT_EQ(result.error(), unreadable);
    EXPECT_EQ(convert_elgato_file(dir / "missing.streamDeckProfile", temp, deck(), data, {}).error(),
              unreadable);
    // A pipe named like an export is refused at once instead of waiting for a writer forever.
    ASSERT_EQ(::mkfifo((dir / "pipe.streamDeckProfile").c_str(), 0600), 0);
    EXPECT_EQ(convert_elgato_file(dir / "pipe.streamDeckProfile", temp, deck(), data, {}).error(),
              unreadable);
    EXPECT_TRUE(temp_is_empty());
    EXPECT_FALSE(fs::exists(data / "profiles"));
}

// A small export whose page list names one page 40,000 times: naming the copies costs
// linear time, where costing more than that (each name checked against all before it, over
// and over) would take hours and run far past the test's time-out.
TEST_F(ElgatoImport, AnExportNamingOnePageOverAndOverImportsInLinearTime) {
    constexpr std::size_t kCopies = 40000;
    const fs::path copies = dir / "copies.streamDeckProfile";
    ASSERT_TRUE(testing::write_duplicate_page_export(copies, kCopies));
    EXPECT_LT(fs::file_size(copies), 16u * 1024);
    const auto result = import_within_memory(copies, "copies_peak_bytes");
    EXPECT_LT(result.report.size(), kMiB);
    const auto profiles = written();
    ASSERT_EQ(profiles.size(), 1u);
    const auto& pages = profiles[0].pages;
    ASSERT_EQ(pages.size(), kCopies);
    EXPECT_EQ(pages[0].name, "Home");
    EXPECT_EQ(pages[1].name, "Home (2)");
    EXPECT_EQ(pages[kCopies - 1].name, "Home (40000)");
}

// A small export of fifteen 16 MiB pages whose every key gives the report a note: the import
// stays within a bounded memory and answers with a short report.
TEST_F(ElgatoImport, AnExportOfPagesFullOfNotesCostsBoundedMemoryAndReport) {
    const fs::path flood = dir / "flood.streamDeckProfile";
    ASSERT_TRUE(testing::write_note_flood_export(flood, 15, 16 * kMiB - 1024));
    EXPECT_LT(fs::file_size(flood), 2 * kMiB);
    const auto result = import_within_memory(flood, "flood_peak_bytes");
    const std::string& report = result.report;
    EXPECT_LT(report.size(), kMiB);
    // The notes shown keep their words; the same note at one position is counted, and past
    // the cap the rest are only counted.
    EXPECT_NE(report.find("\n  Flood, Page, row 1, column 1: \"example.com/flood\" isn't a web address, so this "
                          "key won't open it; fix it in the profile file ("),
              std::string::npos);
    EXPECT_NE(report.find("\n  Flood, Page: 11898 keys sit past this deck's edge, so they were left out\n"),
              std::string::npos);
    const auto more = report.rfind("\n  and ");
    ASSERT_NE(more, std::string::npos);
    EXPECT_TRUE(report.ends_with(" more\n"));
    EXPECT_TRUE(temp_is_empty());
}

// Manifests of tiny values (zeros, empty arrays) take many times their size once parsed:
// each is refused with a note once it would cost more than any page needs, and the rest of
// the export still comes across. Manifests are read one at a time, so a few of them show
// what fifteen would cost (the benchmark imports fifteen).
TEST_F(ElgatoImport, ManifestsOfTinyValuesAreRefusedWithinBoundedMemory) {
    constexpr std::size_t kPages = 3;
    const fs::path tiny = dir / "tiny.streamDeckProfile";
    ASSERT_TRUE(testing::write_tiny_value_export(tiny, kPages, 16 * kMiB - 1024));
    EXPECT_LT(fs::file_size(tiny), 2 * kMiB);
    const auto result = import_within_memory(tiny, "tiny_values_peak_bytes");
    const std::string& report = result.report;
    EXPECT_NE(report.find("\n  Bulky.sdProfile: its manifest is larger than Corvanel reads, so it wasn't brought "
                          "across\n"),
              std::string::npos)
        << report;
    for (std::size_t page = 2; page <= kPages; ++page) {
        EXPECT_NE(report.find(fmt::format(
                      "\n  Tiny, Page {}: its manifest is larger than Corvanel reads, so its keys were left out\n",
                      page)),
                  std::string::npos)
            << page << "\n"
            << report;
    }
    const auto profiles = written();
    ASSERT_EQ(profiles.size(), 1u);
    const auto& pages = profiles[0].pages;
    ASSERT_EQ(pages.size(), kPages);
    EXPECT_EQ(pages[0].name, "Fine");
    EXPECT_EQ(pages[0].keys.size(), 1u);
    EXPECT_EQ(pages[kPages - 1].name, fmt::format("Page {}", kPages));
    EXPECT_TRUE(pages[kPages - 1].keys.empty());
    EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace corvanel::import
