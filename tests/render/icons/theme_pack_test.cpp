/*
 * Runs the theme loader on real folders in a temporary directory and compares the two things it
 * returns, the themes and the problem texts. Tests write packs through the fixture and then load
 * them; Dark and Light come first, followed by the packs in byte order of their folder names.
 * ThemeList is tested as a local object, while reload_themes(), reload_themes_and_log() and
 * theme_names() share one list across the process. The closing tests check the JSON written for
 * themes in memory.
 */
#include "render/icons/theme_pack.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/writer.h"
#include "log/log.h"
#include "profiles/records.h"
#include "render/icons/theme_json.h"
#include "render/icons/theme_list.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::icons {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// The colour members have no braces, so pack() can put more after them. On their own they already
// make a complete pack.
constexpr std::string_view kColours = R"("background": "#101418", "icon": "#7DD3FC", "text": "#F0F2F5")";

std::string pack(std::string_view extra = {}) {
    return "{" + std::string(kColours) + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

std::vector<std::string> names_of(const LoadedThemes& loaded) {
    std::vector<std::string> names;
    for (const auto& t : loaded.themes) names.push_back(t->name);
    return names;
}

class ThemePackTest : public ::testing::Test {
protected:
    // The fixture doesn't create this folder, so a test that adds nothing runs the loader without
    // a packs folder.
    fs::path packs() const { return dir_ / "packs"; }
    void add(const std::string& folder, std::string_view pack_json) {
        write_file(packs() / folder / "pack.json", pack_json);
    }
    std::string problem(const std::string& folder, std::string_view text) const {
        return (packs() / folder).string() + ": " + std::string(text);
    }
    TempDir dir_;
};

TEST_F(ThemePackTest, NoPacksFolderGivesTheBuiltInThemes) {
    const auto loaded = load_themes(packs());
    EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"Dark", "Light"}));
    EXPECT_TRUE(loaded.problems.empty());
}

// Upper case sorts first in byte order, so Zeta precedes alpha. A name that is missing, null or
// blank falls back to the folder's name with its case kept. Loose files beside the folders are
// passed over without a problem.
TEST_F(ThemePackTest, FoldersLoadInByteOrderOfTheirNames) {
    add("alpha", pack(R"("name": "Alpha")"));
    add("Zeta", pack());
    add("beta", pack(R"("name": null)"));
    add("gamma", pack(R"("name": "  \t ")"));
    write_file(packs() / "README.txt", "not a theme");
    write_file(packs() / "loose.json", pack());
    const auto loaded = load_themes(packs());
    EXPECT_EQ(loaded.problems, std::vector<std::string>{});
    ASSERT_EQ(names_of(loaded),
              (std::vector<std::string>{"Dark", "Light", "Zeta", "Alpha", "beta", "gamma"}));
    const auto& zeta = *loaded.themes[2];
    EXPECT_EQ(zeta.folder, packs() / "Zeta");
    EXPECT_FALSE(zeta.built_in());
    EXPECT_EQ(zeta.background, "#101418");
}

// Text is trimmed, and sizes are pulled to the nearest limit: title size 200 becomes 48, margin 31
// becomes 30, icon size 0 becomes 20. Unknown members are skipped whatever they hold, even when
// repeated, which is an error for a known member.
TEST_F(ThemePackTest, ReadsEveryMember) {
    add("m", pack(R"("name": " Midnight ", "font": " Segoe UI Bold ", "titlePos": "bottom", "titleSize": 200,
                   "titleMargin": 31, "iconSize": 0, "unknown": [1, {"x": 2}], "unknown": 3)"));
    const auto loaded = load_themes(packs());
    ASSERT_EQ(loaded.problems, std::vector<std::string>{});
    const auto& t = *loaded.themes.back();
    EXPECT_EQ(t.name, "Midnight");
    EXPECT_EQ(t.font, "Segoe UI Bold");
    EXPECT_EQ(t.title_pos, TitlePos::Bottom);
    EXPECT_EQ(t.title_size, 48);
    EXPECT_EQ(t.title_margin, 30);
    EXPECT_EQ(t.icon_size, 20);
    // This replaces the same pack.json. A null counts as not given, so the optional fields stay
    // empty.
    add("m", pack(R"("titlePos": null, "titleSize": null, "font": null)"));
    const auto reloaded = load_themes(packs());
    const auto& plain = *reloaded.themes.back();
    EXPECT_FALSE(plain.title_pos || plain.title_size || plain.font);
}

// The leading letters fix the load order and with it the index of each problem. Twelve folders
// give eleven problems because k-ok gives none, which puts l-huge at index 10.
TEST_F(ThemePackTest, EachFaultyFolderGivesOneProblem) {
    fs::create_directories(packs() / "a-empty");
    add("b-bom", "\xEF\xBB\xBF" + pack());
    // Both colours are wrong but only the background is reported, since one folder gives one
    // problem. The message quotes the value with its spaces.
    add("c-colour", R"({"background": " #abc ", "icon": "blue", "text": "#000000"})");
    add("d-missing", R"({"background": "#000000", "icon": "#000000"})");
    add("e-twice", pack(R"("titleSize": 1, "titleSize": 2)"));
    // 70000 is refused while 200 is clamped in the test above, so numbers meet a limit on reading
    // before the clamp applies.
    add("f-range", pack(R"("titleSize": 70000)"));
    add("g-pos", pack(R"("titlePos": "left")"));
    add("h-trailing", pack() + " {}");
    add("i-type", pack(R"("name": 5)"));
    // A file that isn't valid UTF-8 is reported as absent, just like one over the size cap.
    add("j-utf8", "{\"name\": \"\xFF\"}");
    add("k-ok", pack());
    // A pack.json beyond the size cap is not read at all, however valid its text.
    add("l-huge", pack() + std::string(kMaxPackFileBytes, ' '));
    const auto loaded = load_themes(packs());
    EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"Dark", "Light", "k-ok"}));
    ASSERT_EQ(loaded.problems.size(), 11u);
    EXPECT_EQ(loaded.problems[10], problem("l-huge", "it has no pack.json"));
    EXPECT_EQ(loaded.problems[0], problem("a-empty", "it has no pack.json"));
    EXPECT_EQ(loaded.problems[1], problem("b-bom", "pack.json: expected value at line 1 column 1"));
    EXPECT_EQ(loaded.problems[2],
              problem("c-colour", "The background colour \" #abc \" isn't a #RRGGBB colour"));
    // Column 44 is the closing brace, the first point at which text is known to be missing.
    EXPECT_EQ(loaded.problems[3],
              problem("d-missing", "pack.json: missing field `text` at line 1 column 44"));
    // rfind() from position 0 tests for a prefix, which leaves the rest of the message free.
    EXPECT_EQ(loaded.problems[4].rfind(problem("e-twice", "pack.json: duplicate field `titleSize`"), 0), 0u)
        << loaded.problems[4];
    EXPECT_EQ(loaded.problems[5].rfind(problem("f-range", "pack.json: invalid value: integer `70000`"), 0),
              0u)
        << loaded.problems[5];
    EXPECT_EQ(loaded.problems[6].rfind(problem("g-pos", "pack.json: unknown variant `left`"), 0), 0u)
        << loaded.problems[6];
    EXPECT_EQ(loaded.problems[7].rfind(problem("h-trailing", "pack.json: trailing characters"), 0), 0u)
        << loaded.problems[7];
    EXPECT_EQ(loaded.problems[8].rfind(problem("i-type", "pack.json: invalid type: integer `5`"), 0), 0u)
        << loaded.problems[8];
    EXPECT_EQ(loaded.problems[9], problem("j-utf8", "it has no pack.json"));
}

// Names clash regardless of case and after trimming. PLAIN and Auto are refused although no loaded
// theme has those names. Between packs the first in byte order wins: A loads as Same, then b is
// refused under its own spelling, SAME.
TEST_F(ThemePackTest, ReservedAndRepeatedNamesAreRefused) {
    add("dark", pack());
    add("p1", pack(R"("name": "PLAIN")"));
    add("p2", pack(R"("name": "Auto")"));
    add("A", pack(R"("name": "Same")"));
    add("b", pack(R"("name": "SAME")"));
    add("c", pack(R"("name": "light ")"));
    const auto loaded = load_themes(packs());
    EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"Dark", "Light", "Same"}));
    EXPECT_EQ(loaded.problems, (std::vector<std::string>{
                                   problem("b", "there's already a theme called SAME"),
                                   problem("c", "there's already a theme called light"),
                                   problem("dark", "there's already a theme called dark"),
                                   problem("p1", "there's already a theme called PLAIN"),
                                   problem("p2", "there's already a theme called Auto"),
                               }));
}

// Lower-casing goes beyond ASCII, so Ünï becomes ünï. Subfolders aren't searched, and a folder
// named like an icon isn't taken for one.
TEST_F(ThemePackTest, SvgFilesBecomeIconsByLowerCasedStem) {
    add("t", pack());
    const auto folder = packs() / "t";
    write_file(folder / "PLAY.svg", "<svg>play</svg>");
    write_file(folder / "logo.SVG", "<svg>logo</svg>");
    write_file(folder / "Ünï.svg", "<svg>u</svg>");
    write_file(folder / ".svg", "<svg>no stem</svg>");
    // A file of exactly kMaxThemeIconBytes is already too big, and one byte less is accepted.
    // almost holds only spaces and still loads, so the content isn't checked for SVG markup.
    write_file(folder / "big.svg", std::string(kMaxThemeIconBytes, ' '));
    write_file(folder / "almost.svg", std::string(kMaxThemeIconBytes - 1, ' '));
    write_file(folder / "note.txt", "<svg/>");
    write_file(folder / "bad.svg", "<svg>\xFF</svg>");
    write_file(folder / "\xFF.svg", "<svg/>");
    write_file(folder / "x.svg.bak", "<svg/>");
    fs::create_directories(folder / "sub.svg");
    write_file(folder / "deeper/inner.svg", "<svg/>");
    // The target is a good icon, so link is absent from the result because it is a symbolic link.
    fs::create_symlink(folder / "PLAY.svg", folder / "link.svg");
    const auto loaded = load_themes(packs());
    ASSERT_EQ(loaded.themes.size(), 3u);
    std::vector<std::string> names;
    for (const auto& [name, svg] : loaded.themes.back()->icons) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"almost", "logo", "play", "ünï"}));
    EXPECT_EQ(*loaded.themes.back()->icon_svg("play"), "<svg>play</svg>");
}

TEST_F(ThemePackTest, ReloadReplacesTheListAndReturnsTheProblems) {
    ThemeList list(nullptr);
    add("Midnight", pack());
    add("broken", "{");
    const auto problems = list.reload(packs());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind(problem("broken", "pack.json: "), 0), 0u);
    EXPECT_EQ(list.names(), (std::vector<std::string>{"Dark", "Light", "Auto", "Midnight"}));
    // held keeps the old theme alive across the reload: its name and folder stay readable after
    // the list has dropped it and the folder is gone from disk.
    const auto held = list.find("midnight");
    ASSERT_NE(held, nullptr);
    fs::remove_all(packs() / "Midnight");
    EXPECT_EQ(list.reload(packs()).size(), 1u);
    EXPECT_EQ(list.find("Midnight"), nullptr);
    EXPECT_EQ(held->name, "Midnight");
    EXPECT_EQ(held->folder, packs() / "Midnight");
}

TEST_F(ThemePackTest, EveryProblemBecomesOneLogLine) {
    add("Midnight", pack());
    add("bad", R"({"background": "#000000", "icon": "blue", "text": "#000000"})");
    fs::create_directories(packs() / "empty");
    const auto logs = dir_ / "logs";
    fs::create_directories(logs);
    // This has to come before the reload, which writes its log lines during the call.
    log::set_log_folder(logs);
    reload_themes_and_log(packs());
    const auto log = corvanel::testing::read_log(logs / "corvanel.log");
    // The timestamp is matched but not captured, so group 1 is the message alone. A dot doesn't
    // match a newline, which keeps each match to one line.
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z (.*)\n)");
    std::vector<std::string> texts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1]);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{problem("bad", "The icon colour \"blue\" isn't a #RRGGBB colour"),
                                        problem("empty", "it has no pack.json")}));
    EXPECT_EQ(theme_names(), (std::vector<std::string>{"Dark", "Light", "Auto", "Midnight"}));
    // A folder that doesn't exist is no error: the shared list returns to the built-in names and
    // drops Midnight.
    reload_themes(dir_ / "nowhere");
    EXPECT_EQ(theme_names(), (std::vector<std::string>{"Dark", "Light", "Auto"}));
}

TEST_F(ThemePackTest, TheReadmeIsWrittenIntoThePacksFolder) {
    ASSERT_TRUE(write_packs_readme(packs()));
    EXPECT_EQ(corvanel::testing::read_file(packs() / "README.txt"), packs_readme());
    write_file(packs() / "README.txt", "old");
    ASSERT_TRUE(write_packs_readme(packs()));
    EXPECT_EQ(corvanel::testing::read_file(packs() / "README.txt"), packs_readme());
    EXPECT_EQ(load_themes(packs()).themes.size(), 2u);  // a file there is not a theme

    // A regular file stands where the parent folder would be, so creating the packs folder has to
    // fail.
    write_file(dir_ / "file", "x");
    const auto failed = write_packs_readme(dir_ / "file" / "packs");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Couldn't create " + (dir_ / "file" / "packs").string() + ": ", 0), 0u)
        << failed.error();
}

// Sets every optional field. The quote in the name must be escaped in JSON, and the margin of 0
// must be written as a value, not dropped as if unset.
Theme full_theme() {
    Theme t = *builtin_theme("Mid\"night", "#101418", "#7DD3FC", "#F0F2F5");
    t.font = "Segoe UI Bold";
    t.title_pos = TitlePos::Bottom;
    t.title_size = 14;
    t.title_margin = 0;
    t.icon_size = 46;
    t.folder = "/packs/m";
    return t;
}

TEST(ThemeJson, TheEditorGetsOneCompactRecordPerTheme) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.name("packs");
    w.u64(1);
    const std::vector<ThemePtr> themes{builtin_themes()[0], std::make_shared<Theme>(full_theme())};
    // This adds a themes member to the object the caller has open, so it belongs between
    // begin_object() and end_object(). Dark has no optional fields, and its record omits them
    // instead of writing null.
    write_themes_compact(w, themes);
    w.end_object();
    EXPECT_EQ(
        w.take(),
        R"({"packs":1,"themes":[{"name":"Dark","background":"#14171C","icon":"#E9EBEE","text":"#F0F2F5",)"
        R"("builtIn":true},{"name":"Mid\"night","background":"#101418","icon":"#7DD3FC","text":"#F0F2F5",)"
        R"("font":"Segoe UI Bold","titlePos":"bottom","titleSize":14,"titleMargin":0,"iconSize":46,)"
        R"("builtIn":false}]})");
}

TEST(ThemeJson, PackJsonIsWrittenPrettyAndReadsBack) {
    const auto theme = full_theme();
    const auto text = pack_json_text(theme);
    EXPECT_EQ(text,
              "{\n  \"name\": \"Mid\\\"night\",\n  \"background\": \"#101418\",\n  \"icon\": \"#7DD3FC\",\n"
              "  \"text\": \"#F0F2F5\",\n  \"font\": \"Segoe UI Bold\",\n  \"titlePos\": \"bottom\",\n"
              "  \"titleSize\": 14,\n  \"titleMargin\": 0,\n  \"iconSize\": 46\n}");
    // Reading back takes two steps, text to file record and record to theme, and each can fail
    // with its own error.
    const auto file = read_pack_file(text);
    ASSERT_TRUE(file) << file.error();
    const auto back = theme_from_file(*file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, theme.name);
    EXPECT_EQ(back->title_pos, theme.title_pos);
    EXPECT_EQ(back->title_margin, theme.title_margin);
    EXPECT_EQ(pack_json_text(*builtin_themes()[1]),
              "{\n  \"name\": \"Light\",\n  \"background\": \"#EDEFF2\",\n  \"icon\": \"#1D2129\",\n"
              "  \"text\": \"#14171C\"\n}");
}

}  // namespace
}  // namespace corvanel::icons
