/*
 * Checks how profiles, pages, keys, triggers and actions are read from JSON and written back, on
 * two paths: straight from file text, with fault positions, and from an already parsed value as
 * the editor sends it. Tables compare the canonical text or the error of both paths. Further tests
 * pin the exact file layout, the nesting limit and which of several faults is reported. Last,
 * ProfileCorpus builds profiles from a fixed seed, and each must come back equal through both
 * forms.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "forms.h"
#include "json/reader.h"
#include "profiles/profile_json.h"

namespace corvanel::profiles {
namespace {

using testing::from_editor;
using testing::from_file;

// Each outcome is one string: the canonical compact text if the input is accepted, the error
// message if it is refused. from_file strips the position from its errors, so one expectation can
// serve both paths.
struct Case {
    std::string input;
    std::string file;
    std::string editor;  // empty: the same as from a file
};

template <class T>
void check(const std::vector<Case>& cases) {
    // A failed row does not stop the loop, and the prefix in the message tells which of the two
    // paths broke.
    for (const auto& c : cases) {
        EXPECT_EQ(from_file<T>(c.input), c.file) << "file: " << c.input;
        EXPECT_EQ(from_editor<T>(c.input), c.editor.empty() ? c.file : c.editor) << "editor: " << c.input;
    }
}

// Pins what writing leaves out: an empty title and null optional members vanish, while an empty
// glyph is kept, because there empty and absent differ. Integer members are held to their type, so
// titleSize 256 is refused, and so is 12.0 although it is a whole number.
TEST(KeyRecord, ReadingAndWritingBack) {
    // Repeated members part the two paths: the file reader refuses a second title, while the
    // editor value keeps the last one, "B". An array gives the members by position and may stop
    // early, but the row with 15 elements has one more than Key has members, so both paths refuse
    // it, each with its own message.
    check<Key>({
        {"{}", "{}", ""},
        {R"({"title": ""})", "{}", ""},
        {R"({"glyph": null, "icon": null})", "{}", ""},
        {R"({"title": null})", "invalid type: null, expected a string", ""},
        {R"({"font": null})", "{}", ""},
        {R"({"glyph": ""})", R"({"glyph":""})", ""},
        {R"({"glyph": "@app"})", R"({"glyph":"@app"})", ""},
        {R"({"titleSize": 0})", R"({"titleSize":0})", ""},
        {R"({"titleSize": 256})", "invalid value: integer `256`, expected u8", ""},
        {R"({"titleSize": 12.0})", "invalid type: floating point `12.0`, expected u8", ""},
        {R"({"pictureScale": 500})", R"({"pictureScale":500})", ""},
        {R"({"pictureScale": 65536})", "invalid value: integer `65536`, expected u16", ""},
        {R"({"icon": 5})", "invalid type: integer `5`, expected path string", ""},
        {R"({"titlePos": "Top"})", "unknown variant `Top`, expected one of `top`, `middle`, `bottom`", ""},
        {R"({"titlePos": {"bottom": null}})", R"({"titlePos":"bottom"})", ""},
        {R"({"titlePos": 1})", "expected value", "invalid type: integer `1`, expected string or map"},
        {R"({"titlePos": {}})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"title": "A", "colour": "#fff"})", R"({"title":"A"})", ""},
        {R"({"title": "A", "title": "B"})", "duplicate field `title`", R"({"title":"B"})"},
        {R"(["Mute", "bottom"])", R"({"title":"Mute","titlePos":"bottom"})", ""},
        {R"(["", null, null, null, null, null, null, null, null, null, null, null, null, null, 1])",
         "trailing characters", "invalid length 15, expected fewer elements in array"},
        {R"({"toggle": {"toggle": {"title": "3"}, "title": "2"}, "title": "1"})",
         R"({"title":"1","toggle":{"title":"2","toggle":{"title":"3"}}})", ""},
        {R"({"toggle": null})", "{}", ""},
        {R"({"toggle": 5})", "invalid type: integer `5`, expected struct Key", ""},
        {R"({"action": null, "holdAction": {"type": "brightness"}})",
         R"({"holdAction":{"type":"brightness"}})", ""},
        {R"({"title": "Task\nManager"})", R"({"title":"Task\nManager"})", ""},
        {"null", "invalid type: null, expected struct Key", ""},
    });
}

// Calls json::read_text directly, because check compares errors with their positions stripped.
TEST(KeyRecord, ErrorPositions) {
    // Columns count from 1, and here the column is that of the value itself: the digit is the 14th
    // character.
    EXPECT_EQ(json::read_text<Key>("{\"titlePos\": 1}").error(), "expected value at line 1 column 14");
    // The repeated name is faulted at its closing quote: two spaces and the seven characters of
    // the quoted name make column 9.
    EXPECT_EQ(json::read_text<Key>("{\n  \"title\": \"A\",\n  \"title\": \"B\"\n}").error(),
              "duplicate field `title` at line 3 column 9");
    // The number is judged once it has been read to its end, so the column is 17, its last digit,
    // and not 15, where it starts.
    EXPECT_EQ(json::read_text<Key>("{\"titleSize\": 300}").error(),
              "invalid value: integer `300`, expected u8 at line 1 column 17");
    // A comma after the title position's one member is faulted at the comma, whether a
    // member follows it or not.
    for (const char* text : {R"({"titlePos": {"top": null, "x": 1}})", R"({"titlePos": {"top": null,}})",
                             R"({"titlePos": {"top": null, )"}) {
        // The three texts share their first 25 characters, up to the end of null, so one expected
        // message fits them all.
        EXPECT_EQ(json::read_text<Key>(text).error(), "expected value at line 1 column 25") << text;
    }
}

// Key positions are numbers in quotes and are ordered as numbers, so 10 is written after 9
// although as text it would come before 2. A repeated position is no duplicate field error, even
// in a file: the last key given for it wins.
TEST(PageRecord, KeysAndMembers) {
    // On writing, keys appears even when empty, while a false folder and an absent picture are
    // left out. On reading, keys may be missing but not null. The name is required, which is why
    // an empty array already fails at length 0.
    check<Page>({
        {R"({"name": "P"})", R"({"name":"P","keys":{}})", ""},
        {R"({"name": "P", "folder": false, "picture": null, "keys": {}})", R"({"name":"P","keys":{}})", ""},
        {R"({"name": "P", "folder": true, "picture": "a.png"})",
         R"({"name":"P","folder":true,"picture":"a.png","keys":{}})", ""},
        {R"({"name": "P", "keys": {"2": {}, "10": {}, "9": {}}})",
         R"({"name":"P","keys":{"2":{},"9":{},"10":{}}})", ""},
        {R"({"name": "P", "keys": {"3": {"title": "a"}, "3": {"title": "b"}}})",
         R"({"name":"P","keys":{"3":{"title":"b"}}})", ""},
        {R"({"name": "P", "keys": {"03": {}}})", "invalid number", ""},
        {R"({"name": "P", "keys": {" 3": {}}})", "invalid value: expected key to be a number in quotes", ""},
        {R"({"name": "P", "keys": {"1 ": {}}})", "expected `\"`",
         "invalid value: expected key to be a number in quotes"},
        {R"({"name": "P", "keys": {"-1": {}}})", "invalid value: integer `-1`, expected usize", ""},
        {R"({"name": "P", "keys": {"1.5": {}}})", "invalid type: floating point `1.5`, expected usize", ""},
        {R"({"name": "P", "keys": {"a": {}}})", "invalid value: expected key to be a number in quotes", ""},
        {R"({"name": "P", "keys": {"1": null}})", "invalid type: null, expected struct Key", ""},
        {R"({"name": "P", "keys": null})", "invalid type: null, expected a map", ""},
        {R"({"keys": {}})", "missing field `name`", ""},
        {R"("P")", R"(invalid type: string "P", expected struct Page)", ""},
        {R"([])", "invalid length 0, expected struct Page with 4 elements", ""},
        {R"(["P", false, null, {}])", R"({"name":"P","keys":{}})", ""},
    });
}

// An array for a trigger's when starts with the tag, and the lengths in its errors leave the tag
// out: ["time", "08:30", 1] has length 2 where 1 is expected. The first obs member after the tag
// may be missing but the event may not, so ["obs"] and ["obs", "pc"] both fail with length 1, the
// index of the event.
TEST(ProfileRecord, MembersTriggersAndWhen) {
    // An empty pack is kept while a null one is dropped, and empty apps and triggers are not
    // written. Unknown members are ignored, and so are members that belong to another tag, such as
    // "at" beside "shown".
    check<Profile>({
        {R"({"name": "A", "device": "x", "pages": []})", R"({"name":"A","device":"x","pages":[]})", ""},
        {R"({"name": "A", "device": "x", "pack": "", "apps": [], "triggers": [], "pages": []})",
         R"({"name":"A","device":"x","pack":"","pages":[]})", ""},
        {R"({"name": "A", "device": "x", "pack": null, "pages": []})",
         R"({"name":"A","device":"x","pages":[]})", ""},
        {R"(["A", "x", null, [], [], []])", R"({"name":"A","device":"x","pages":[]})", ""},
        // A missing required element is named by its place among the members: pages is the sixth.
        {R"(["A", "x"])", "invalid length 5, expected struct Profile with 6 elements", ""},
        {R"(["A", "x", null, []])", "invalid length 5, expected struct Profile with 6 elements", ""},
        {R"([])", "invalid length 0, expected struct Profile with 6 elements", ""},
        {R"({"name": "A", "device": "x", "pages": [], "comment": [1, 2]})",
         R"({"name":"A","device":"x","pages":[]})", ""},
        {R"({"name": "A", "device": "x"})", "missing field `pages`", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"event": "sceneChanged", "on": "obs"},
            "action": {"type": "brightness"}}]})",
         R"({"name":"A","device":"x","triggers":[{"when":{"on":"obs","event":"sceneChanged"},)"
         R"("action":{"type":"brightness"}}],"pages":[]})",
         ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "obs"}, "action": {"type": "brightness"}}]})",
         "missing field `event`", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "shown", "at": "12:00"}, "action": ["brightness"]}]})",
         R"({"name":"A","device":"x","triggers":[{"when":{"on":"shown"},"action":{"type":"brightness"}}],"pages":[]})",
         ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": ["time", "08:30"], "action": ["brightness"]}]})",
         R"({"name":"A","device":"x","triggers":[{"when":{"on":"time","at":"08:30"},"action":{"type":"brightness"}}],"pages":[]})",
         ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": ["time", "08:30", 1], "action": ["brightness"]}]})",
         "trailing characters", "invalid length 2, expected 1 element in sequence"},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": ["obs", "", "sceneChanged", "", 0], "action": ["brightness"]}]})",
         "trailing characters", "invalid length 4, expected 3 elements in sequence"},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": ["obs"], "action": ["brightness"]}]})",
         "invalid length 1, expected struct variant When::Obs with 3 elements", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": ["obs", "pc"], "action": ["brightness"]}]})",
         "invalid length 1, expected struct variant When::Obs with 3 elements", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "obs", "event": 2}, "action": ["brightness"]}]})",
         "invalid type: integer `2`, expected string or map", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "Time"}, "action": ["brightness"]}]})",
         "unknown variant `Time`, expected one of `time`, `shown`, `obs`", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": 5, "action": ["brightness"]}]})",
         "invalid type: integer `5`, expected internally tagged enum When", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "shown"}, "action": null}]})",
         "invalid type: null, expected internally tagged enum Action", ""},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "shown"}}]})",
         "missing field `action`", ""},
        {R"({"name": "A", "device": "x", "pages": [{"keys": {}}]})", "missing field `name`", ""},
        {R"({"name": "A", "device": "x", "pages": ["P"]})",
         R"(invalid type: string "P", expected struct Page)", ""},
    });
}

// Compares the whole text, so a change in indentation, in member order or in what is left out
// fails here.
TEST(ProfileFile, PrettyFormGolden) {
    Profile p;
    p.name = "Main";
    p.device = "akp153";
    Page page;
    page.name = "Home";
    Key k;
    k.title = "Task\nManager";
    // The inner braces form the step list: one multi action that holds a wait and a brightness
    // step.
    k.action = Action(Action::Multi{{Action(Action::Wait{250}), Action(Action::Brightness{})}});
    // Keys go in as 10, 2 and 9 and must come out as 2, 9 and 10, whatever the order of insertion.
    page.keys[10] = k;
    page.keys[2] = Key{};
    Key on;
    on.title = "On";
    // Indexing creates key 9 with default members, so nothing but its toggle appears in the text.
    page.keys[9].toggle = on;
    p.pages.push_back(page);
    // This page writes its folder member because it is true, while the page before it leaves a
    // false one out. Its empty keys take a single line.
    p.pages.push_back(Page{"Empty", true, std::nullopt, {}});
    const std::string expected = R"({
  "name": "Main",
  "device": "akp153",
  "pages": [
    {
      "name": "Home",
      "keys": {
        "2": {},
        "9": {
          "toggle": {
            "title": "On"
          }
        },
        "10": {
          "title": "Task\nManager",
          "action": {
            "type": "multi",
            "steps": [
              {
                "type": "wait",
                "ms": 250
              },
              {
                "type": "brightness"
              }
            ]
          }
        }
      }
    },
    {
      "name": "Empty",
      "folder": true,
      "keys": {}
    }
  ]
})";
    // Writing can fail, for example on a path that is not valid UTF-8, so the result is checked
    // before it is dereferenced.
    auto text = profile_to_text(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
    auto back = profile_from_text(*text);
    ASSERT_TRUE(back) << back.error();
    // Equality with the original also shows that members left out of the text come back as their
    // defaults.
    EXPECT_EQ(*back, p);
}

TEST(ProfileFile, RefusalsOfTheWholeFile) {
    const std::string minimal = R"({"name": "A", "device": "x", "pages": []})";
    // A byte order mark is not skipped: its first byte is already a fault, hence column 1.
    EXPECT_EQ(profile_from_text("\xEF\xBB\xBF" + minimal).error(), "expected value at line 1 column 1");
    // The minimal profile is 41 characters long. White space may follow it, so the space passes
    // and the x is faulted as character 43.
    EXPECT_EQ(profile_from_text(minimal + " x").error(), "trailing characters at line 1 column 43");
    // The member c is unknown to the profile, yet its value must still be valid JSON: the closing
    // bracket after the comma is faulted at column 51.
    EXPECT_EQ(profile_from_text(R"({"name": "A", "device": "x", "pages": [], "c": [1,]})").error(),
              "trailing comma at line 1 column 51");

    // Nested multi actions reaching the 128th level.
    std::string deep = R"({"name": "A", "device": "x", "pages": [{"name": "P", "keys": {"0": {"action": )";
    // The level is that of the next object to be opened: five brackets are open so far, and the
    // action will be the sixth. Each turn opens an object and an array, so 61 turns take the level
    // from 6 to 128.
    int level = 6;  // profile, pages, page, keys, key, action
    std::string tail;
    while (level < 127) {
        deep += R"({"type": "multi", "steps": [)";
        tail = "]}" + tail;
        level += 2;
    }
    // The 127 brackets written up to here are within the limit. The next character, the opening
    // brace of the innermost step, is the 128th, so the expected column is one past the current
    // length.
    const auto column = deep.size() + 1;
    // The tail closes the step arrays and their actions; the last five brackets close the key, the
    // keys, the page, the pages and the profile.
    deep += "{}" + tail + "}}}]}";
    EXPECT_EQ(profile_from_text(deep).error(),
              "recursion limit exceeded at line 1 column " + std::to_string(column));

    // The byte 0xFF never occurs in UTF-8, so the page's picture path cannot be written. The error
    // carries no position, as it arises while writing and not while reading a text.
    Profile bad{"A", "x", std::nullopt, {}, {}, {Page{"P", false, std::string("\xff"), {}}}, "", ""};
    EXPECT_EQ(profile_to_text(bad).error(), "path contains invalid UTF-8 characters");
}

// A profile file is met in the order of its text: the first fault in it is the one reported.
TEST(ProfileFile, FirstFaultInTheTextWins) {
    // A profile whose keys "0" and "1" hold the given members, one per line from line 9.
    const auto profile_with = [](std::string_view key0, std::string_view key1) {
        return fmt::format(
            "{{\n  \"name\": \"A\",\n  \"device\": \"x\",\n  \"pages\": [\n    {{\n      \"name\": \"P\",\n"
            "      \"keys\": {{\n        \"0\": {{\n          {}\n        }},\n        \"1\": {{\n"
            "          {}\n        }}\n      }}\n    }}\n  ]\n}}",
            key0, key1);
    };
    // Key "0" holds an action nested to the 128th level, after `before` among the key's members;
    // the outer action is tagged `outer` and its first step is `step`.
    const auto deep_with = [](std::string_view before, std::string_view outer, std::string_view step) {
        // If not empty, before and step must each end in a comma, because another member or
        // another step follows them directly.
        std::string deep = R"({"name": "A", "device": "x", "pages": [{"name": "P", "keys": {"0": {)" +
                           std::string(before) + R"("action": {"type": ")" + std::string(outer) +
                           R"(", "steps": [)" + std::string(step);
        // Closes the step array and the object of the outer action; the loop adds only the
        // brackets of the actions nested in it.
        std::string tail = "]}";
        // Seven brackets are already open, and the next object is the eighth. Going up by two, the
        // loop takes 60 turns to reach 128, the level of the empty object that follows it.
        int level = 8;  // profile, pages, page, keys, key, action, steps, step
        while (level < 127) {
            deep += R"({"type": "multi", "steps": [)";
            tail = "]}" + tail;
            level += 2;
        }
        deep += "{}" + tail + "}}}]}";
        return deep;
    };
    const auto deepest = [&](std::string_view before, std::string_view outer, std::string_view step) {
        const auto text = deep_with(before, outer, step);
        // The closing brackets contain no empty object, so the last one in the text is the
        // innermost step. The text is a single line, so its offset plus one is its column.
        return "recursion limit exceeded at line 1 column " + std::to_string(text.rfind("{}") + 1);
    };
    // The expected errors keep their line and column, which show how far reading got before it
    // stopped.
    struct Fault {
        std::string text;
        std::string error;
    };
    // The deep rows show when an action is judged. The outer tag is checked as it is read, so
    // "Multi" fails at column 94, its closing quote, before the nesting is reached. Steps are
    // looked at only once the whole action is read, so the step of type "bad" goes unreported: the
    // depth limit is hit first. A wrong title in front of the action is met earlier still, at
    // column 78.
    const Fault cases[] = {
        // A record error early in the file wins over a syntax error further on, and the other
        // way round.
        {profile_with(R"("titleSize": "big")", R"("title": "B",)"),
         R"(invalid type: string "big", expected u8 at line 9 column 28)"},
        {profile_with(R"("title": "B",)", R"("titleSize": "big")"), "trailing comma at line 10 column 9"},
        // An unknown member is skipped, but its value must still be read whole.
        {profile_with(R"("colour": [1 2], "titleSize": "big")", "\"title\": \"B\""),
         "expected `,` or `]` at line 9 column 24"},
        {profile_with(R"("titleSize": "big", "colour": [1 2])", "\"title\": \"B\""),
         R"(invalid type: string "big", expected u8 at line 9 column 28)"},
        // An action is read whole before its members are looked at: a syntax error inside it
        // wins over its missing "type" and over errors in its members; its tag is met on the way.
        {profile_with(R"("action": {"text": 5, "x": [1,]})", "\"title\": 1"),
         "trailing comma at line 9 column 41"},
        {profile_with(R"("action": {"type": "text", "text": 5, "x": {"y": 1 "z": 2}})", "\"title\": 1"),
         "expected `,` or `}` at line 9 column 62"},
        {profile_with(R"("action": {"type": "Text", "x": [1,]})", "\"title\": 1"),
         "unknown variant `Text`, expected " + testing::all_action_types + " at line 9 column 35"},
        // Trailing characters come after the whole profile: an error inside it wins.
        {R"({"name": 5, "device": "x", "pages": []} x)",
         "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"name": "A", "device": "x", "pages": [], "triggers": [{"when": {"on": "daily"}}]} })",
         "unknown variant `daily`, expected one of `time`, `shown`, `obs` at line 1 column 78"},
        // The 128th bracket inside nested multi actions.
        {deep_with("", "multi", ""), deepest("", "multi", "")},
        {deep_with(R"("title": 5, )", "multi", ""),
         "invalid type: integer `5`, expected a string at line 1 column 78"},
        {deep_with("", "Multi", ""),
         "unknown variant `Multi`, expected " + testing::all_action_types + " at line 1 column 94"},
        {deep_with("", "multi", R"({"type": "bad"}, )"), deepest("", "multi", R"({"type": "bad"}, )")},
    };
    // Passing true keeps the position in the error, which from_file would otherwise strip.
    for (const auto& c : cases) EXPECT_EQ(testing::from_file<Profile>(c.text, true), c.error) << c.text;
}

// Covers the readers that take one part of a profile as a parsed value. Their errors carry no
// position, since the text is gone by then.
TEST(EditorForm, CommandReaders) {
    // Dereferences the parse result at once, so the texts passed to it must be valid JSON.
    auto parsed = [](std::string_view text) { return *json::parse_merged(text); };
    EXPECT_EQ(profile_from_value(parsed(R"({"name": "A", "device": "x", "pages": [{"keys": {}}]})")).error(),
              "missing field `name`");
    // The first 37 characters end just before the word "of", so this check does not depend on the
    // list of action types that follows.
    EXPECT_EQ(action_from_value(parsed(R"({"type": "nope"})")).error().substr(0, 37),
              "unknown variant `nope`, expected one ");
    EXPECT_EQ(keys_from_value(parsed("null")).error(), "invalid type: null, expected a map");
    // Key has no required member, so an empty array reads as the default key. For Page the same
    // array is refused, as the name is required there.
    EXPECT_EQ(key_from_value(parsed("[]")).value(), Key{});
    EXPECT_EQ(pages_from_value(parsed("{}")).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(triggers_from_value(parsed("[]")).value().size(), 0u);
    EXPECT_EQ(when_from_value(parsed(R"({"on": "shown"})")).value(), When(When::Shown{}));
    // For a title position null is a valid value that means none is set, not an error.
    EXPECT_EQ(read_title_pos(parsed("null")).value(), std::nullopt);
    EXPECT_EQ(read_title_pos(parsed(R"({"bottom": null})")).value(), TitlePos::Bottom);
    EXPECT_EQ(read_title_pos(parsed(R"("Top")")).error(),
              "unknown variant `Top`, expected one of `top`, `middle`, `bottom`");
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    // The call writes a member name along with its value, so it must come between begin_object and
    // end_object.
    write_title_pos_field(w, TitlePos::Middle);
    w.end_object();
    EXPECT_EQ(w.text(), R"({"titlePos":"middle"})");
    auto keys = keys_from_value(parsed(R"({"2": {}, "10": {}, "1": {}})"));
    ASSERT_TRUE(keys);
    std::vector<std::uint64_t> order;
    for (const auto& [position, key] : *keys) order.push_back(position);
    // As text, "10" would come between "1" and "2"; this order shows that the map compares the
    // positions as numbers.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 10}));
}

// Random profiles covering every action kind and every optional member.
class ProfileCorpus {
public:
    // The seed fixes the whole sequence for one standard library. The output of the engine is laid
    // down by the C++ standard but that of the distributions is not, so another library may build
    // other profiles from the same seed.
    explicit ProfileCorpus(unsigned seed) : rng_(seed) {}

    Profile profile() {
        Profile p;
        p.name = text();
        p.device = text();
        if (coin()) p.pack = text();
        for (int n = pick(0, 2); n > 0; --n) p.apps.push_back(text());
        // Braced initialisers are evaluated from left to right, so the trigger's condition is
        // drawn before its action. With function call arguments that order would not be fixed.
        for (int n = pick(0, 3); n > 0; --n) p.triggers.push_back(Trigger{when(), action(2)});
        for (int n = pick(1, 3); n > 0; --n) p.pages.push_back(page());
        return p;
    }

private:
    // Both bounds are included, so a caller that indexes an array passes its size minus one.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool coin() { return pick(0, 1) == 1; }
    std::string text() {
        // Holds the characters that JSON must escape, the slash that may be escaped, and
        // characters of two and three bytes. Each piece is whole, so any sequence of them is valid
        // UTF-8, which paths need in order to be written.
        static const std::string pieces[] = {"a",  "Q",  " ",    "\"",       "\\",          "/",
                                             "\n", "\t", "\x01", "\xC3\xA9", "\xE2\x80\xA6"};
        std::string s;
        for (int n = pick(0, 4); n > 0; --n) s += pieces[pick(0, std::size(pieces) - 1)];
        return s;
    }
    // A text that is present may itself be empty, and the round trip must not turn it into an
    // absent one.
    std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
    // The enumerators must run from 0 without gaps and N must be their number. With a smaller N
    // the last ones are never drawn; with a larger one the cast yields a value that has no name.
    template <class E, std::size_t N>
    E pick_enum() {
        return static_cast<E>(pick(0, N - 1));
    }
    // The divisor is at least 1, so the result is finite. Many quotients, such as 1/3, have no
    // exact decimal form, so they come back equal only if enough digits are written to identify
    // the float.
    float f32() { return static_cast<float>(pick(-100000, 100000)) / static_cast<float>(pick(1, 1000)); }
    AudioDevice device() { return {text(), text()}; }
    ObsRef ref() { return {text(), text()}; }

    When when() {
        switch (pick(0, 2)) {
            case 0:
                return When::Time{text()};
            case 1:
                return When::Shown{};
            default:
                return When::Obs{text(), pick_enum<ObsEvent, 5>(), text()};
        }
    }

    ObsAction obs_action() {
        using O = ObsAction;
        // Drawn before the switch, so it uses up a random number even for kinds that have no mode.
        // Moving it into the cases would change the profiles that a seed gives.
        const auto mode = pick_enum<ToggleMode, 3>();
        // The cases cover 0 to 15, and 16 falls to the default. A new kind needs a higher upper
        // bound as well as its case, or a kind is left out of the draw.
        switch (pick(0, 16)) {
            case 0:
                return O::Scene{ref(), coin() ? std::optional<std::uint64_t>(pick(0, 9)) : std::nullopt,
                                coin()};
            case 1:
                return O::Transition{};
            case 2:
                return O::StudioMode{};
            case 3:
                return O::Record{mode, coin(), coin() ? std::optional(f32()) : std::nullopt};
            case 4:
                return O::PauseRecord{};
            case 5:
                return O::Stream{mode, coin(), coin() ? std::optional(f32()) : std::nullopt};
            case 6:
                return O::ReplayBuffer{mode};
            case 7:
                return O::SaveReplay{};
            case 8:
                return O::VirtualCam{mode};
            case 9:
                return O::Mute{ref(), mode};
            case 10:
                return O::Hotkey{text()};
            case 11:
                return O::Filter{text(), text(), mode};
            case 12:
                return O::Media{ref(), pick_enum<ObsMediaControl, 5>()};
            case 13:
                return O::Screenshot{text(), text()};
            case 14:
                return O::Vendor{text(), text(), text()};
            case 15:
                return O::Stats{pick_enum<ObsStat, 7>()};
            default:
                // The item runs from 0 down to -1000, so its sign must survive the round trip.
                return O::Source{ref(), -pick(0, 1000), text(), mode};
        }
    }

    // The depth bounds the nesting: action(2) may give a multi in a multi in a multi, and the
    // innermost, at depth 0, has no steps.
    Action action(int depth) {
        using A = Action;
        std::vector<std::string> list;
        for (int n = pick(0, 2); n > 0; --n) list.push_back(text());
        // As in obs_action, the upper bound and the cases belong together: 0 to 34 have a case and
        // 35 falls to the default.
        switch (pick(0, 35)) {
            case 0:
                // Gives two chords, the second one empty, so an empty inner list has to be kept.
                return A::Hotkey{{list, {}}};
            case 1:
                return A::Website{text()};
            case 2:
                return A::App{text(), text(), coin()};
            case 3:
                return A::Open{text()};
            case 4:
                return A::Run{text(), list, maybe_text(), coin()};
            case 5:
                return A::Media{pick_enum<MediaKey, 7>()};
            case 6:
                return A::Text{text()};
            case 7: {
                A::Multi m;
                if (depth > 0) {
                    for (int n = pick(0, 3); n > 0; --n) m.steps.push_back(action(depth - 1));
                }
                return m;
            }
            case 8:
                // The cast comes before the shift, so the shift is done in 64 bits. The largest
                // result is 2 to the power of 60, far beyond what 32 bits can hold.
                return A::Wait{static_cast<std::uint64_t>(pick(0, 1 << 30)) << 30};
            case 9:
                return A::Click{pick(-5000, 5000), pick(-5000, 5000), pick_enum<MouseButton, 3>()};
            case 10:
                return A::Scroll{pick(-10, 10)};
            case 11:
                return A::Page{text()};
            case 12:
                return A::Layer{text()};
            case 13:
                return A::PageIndicator{};
            case 14:
                return A::Brightness{};
            case 15:
                return A::Profile{text()};
            case 16:
                return A::Clock{text(), coin()};
            case 17: {
                // Metric and drive are drawn in statements of their own, the metric first,
                // although Stat takes the drive first. Calling both inside the braces would swap
                // the draws and change the rest of the sequence.
                const auto metric = pick_enum<StatMetric, 12>();
                auto drive = text();
                return A::Stat{std::move(drive), metric, coin()};
            }
            case 18:
                return A::Counter{text(), pick_enum<CounterChange, 3>(), -pick(-100, 100)};
            case 19:
                return A::AudioOutput{{device(), device()}};
            case 20:
                return A::AudioInput{{}};
            case 21:
                return A::MicMute{pick_enum<ToggleMode, 3>()};
            case 22:
                return A::PushToTalk{};
            case 23:
                return A::NowPlaying{};
            case 24:
                return A::Volume{text(), pick_enum<VolumeChange, 3>(),
                                 static_cast<std::uint8_t>(pick(0, 255))};
            case 25:
                return A::Window{pick_enum<WindowOp, 6>()};
            case 26:
                return A::Kill{text(), coin()};
            case 27:
                return A::Clip{text(), coin()};
            case 28:
                return A::Voicemeeter{text(), text(), f32()};
            case 29:
                // The timeout is 7 and not the default of 5, so a reader or writer that lost it
                // would show up as a difference.
                return A::Script{text(), list, static_cast<std::uint64_t>(pick(0, 100)), std::uint64_t{7}};
            case 30:
                // Returned as an ObsKey and converted to an Action by the return, as is the
                // SoundKey in the next case.
                return ObsKey{text(), coin(), obs_action()};
            case 31:
                return SoundKey{text(),
                                pick_enum<SoundMode, 5>(),
                                static_cast<std::uint8_t>(pick(0, 255)),
                                coin() ? std::optional(device()) : std::nullopt,
                                coin() ? std::optional(device()) : std::nullopt,
                                coin() ? std::optional<std::uint8_t>(pick(0, 255)) : std::nullopt};
            case 32:
                return A::StopSounds{};
            case 33:
                return A::ClaudeStatus{};
            case 34:
                return A::ClaudeUsage{pick_enum<UsageWindow, 2>()};
            default:
                return A::Unsupported{text()};
        }
    }

    // The depth bounds the chain of toggles: key(2) may hold key(1), which may hold key(0), so a
    // chain has at most three keys.
    Key key(int depth) {
        Key k;
        k.title = text();
        if (coin()) k.title_pos = pick_enum<TitlePos, 3>();
        if (coin()) k.title_size = static_cast<std::uint8_t>(pick(0, 255));
        if (coin()) k.title_margin = static_cast<std::uint8_t>(pick(0, 255));
        k.font = maybe_text();
        k.text_color = maybe_text();
        k.glyph = maybe_text();
        k.icon_color = maybe_text();
        k.color = maybe_text();
        k.icon = maybe_text();
        if (coin()) k.picture_scale = static_cast<std::uint16_t>(pick(0, 65535));
        if (coin()) k.action = action(2);
        if (coin()) k.hold_action = action(1);
        if (depth > 0 && coin()) k.toggle = key(depth - 1);
        return k;
    }

    Page page() {
        Page p{text(), coin(), maybe_text(), {}};
        // The right side of the assignment is evaluated first, so the key is drawn before its
        // position. A position drawn twice is overwritten, so the page may end up with fewer than
        // n keys. Positions up to 130 have one to three digits, where number order and text order
        // differ.
        for (int n = pick(0, 4); n > 0; --n) p.keys[static_cast<std::uint64_t>(pick(0, 130))] = key(2);
        return p;
    }

    // Each draw advances this one engine, so adding, removing or moving a draw changes whatever is
    // generated after it.
    std::mt19937 rng_;
};

TEST(ProfileForms, RoundTripThroughFileAndEditorForms) {
    // All 300 profiles come from this one generator, so a failing one is reached again only by
    // drawing the ones before it as well.
    ProfileCorpus corpus(7);
    for (int i = 0; i < 300; ++i) {
        const Profile p = corpus.profile();
        // The file form is checked first: written, read back and compared. The asserts end the
        // test at the first profile that cannot be written or read, while a mere difference is
        // reported and the loop goes on.
        auto file_text = profile_to_text(p);
        ASSERT_TRUE(file_text);
        auto from_text = profile_from_text(*file_text);
        ASSERT_TRUE(from_text) << from_text.error() << "\n" << *file_text;
        EXPECT_EQ(*from_text, p) << *file_text;

        // Unlike the file form, this one is returned as a plain string, so there is no result to
        // test before parsing it.
        const std::string editor_text = profile_to_editor(p);
        auto editor_value = json::parse_merged(editor_text);
        ASSERT_TRUE(editor_value);
        auto from_value = profile_from_value(*editor_value);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, p) << editor_text;

        auto reparsed = json::parse(*file_text);
        ASSERT_TRUE(reparsed);
        // Parsing the file text and writing it compactly must give the editor text exactly. So the
        // two forms hold the same members in the same order and differ only in layout.
        EXPECT_EQ(json::to_compact(*reparsed), editor_text);
    }
}

}  // namespace
}  // namespace corvanel::profiles
