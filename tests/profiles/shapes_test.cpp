// What a profile costs to read must follow its size, whatever its shape: nesting never makes
// the reader copy what it has read once per level.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "allocation_meter.h"
#include "json/reader.h"
#include "profiles/profile_json.h"

namespace corvanel::profiles {
namespace {

using corvanel::testing::AllocationMeter;

// A profile whose one key runs `depth` nested multi actions, the innermost with `width` steps;
// `type_last` puts each tag after the other members.
std::string nested_multi(int depth, int width, bool type_last) {
    std::string steps;
    for (int i = 0; i < width; ++i) steps += fmt::format("{}{{\"type\":\"wait\",\"ms\":{}}}", i ? "," : "", i);
    std::string action = type_last ? "{\"steps\":[" + steps + "],\"type\":\"multi\"}"
                                   : "{\"type\":\"multi\",\"steps\":[" + steps + "]}";
    for (int i = 1; i < depth; ++i) {
        action = type_last ? "{\"steps\":[" + action + "],\"type\":\"multi\"}"
                           : "[\"multi\",[" + action + "]]";
    }
    return R"({"name":"p","device":"d","pages":[{"name":"a","keys":{"0":{"action":)" + action + "}}}]}";
}

struct Measured {
    std::size_t peak = 0;
    std::size_t steps = 0;
};

Measured load(const std::string& text) {
    AllocationMeter meter;
    auto profile = profile_from_text(text);
    Measured m{meter.peak(), 0};
    EXPECT_TRUE(profile) << profile.error();
    if (!profile) return m;
    const Action* action = &*profile->pages.at(0).keys.at(0).action;
    while (const auto* multi = std::get_if<Action::Multi>(&action->as_variant())) {
        if (multi->steps.size() != 1 || !std::holds_alternative<Action::Multi>(multi->steps[0].as_variant())) {
            m.steps = multi->steps.size();
            break;
        }
        action = &multi->steps[0];
    }
    return m;
}

TEST(ProfileShapes, DeepNestingCostsWhatTheSameStepsCostFlat) {
    if (!AllocationMeter::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    constexpr int width = 3000;
    for (const bool type_last : {false, true}) {
        SCOPED_TRACE(type_last ? "tag last" : "tag first");
        const auto flat = load(nested_multi(1, width, type_last));
        // 58 levels of multi are as deep as the nesting limit lets a key's action go.
        const auto deep = load(nested_multi(58, width, type_last));
        EXPECT_EQ(flat.steps, std::size_t{width});
        EXPECT_EQ(deep.steps, std::size_t{width});
        EXPECT_LT(deep.peak, flat.peak * 3 / 2) << "flat " << flat.peak << ", deep " << deep.peak;
    }
}

TEST(ProfileShapes, WideEditorObjectsMergeInLinearTime) {
    // Repeated names are merged through an index: 200,000 members, half of them repeats,
    // keep their first places and last values.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) text += fmt::format("{}\"m{}\":{}", i ? "," : "", i % 100000, i);
    text += "}";
    auto value = json::parse_merged(text);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->as_object().size(), 100000U);
    EXPECT_EQ(value->as_object()[7].name, "m7");
    EXPECT_EQ(value->as_object()[7].value.as_u64(), 100007U);
}

std::string with_keys(const std::string& keys) {
    return R"({"name":"p","device":"d","pages":[{"name":"a","keys":{)" + keys + "}}]}";
}
std::string with_action(const std::string& action) {
    return with_keys(R"("0":{"action":)" + action + "}");
}

// Well-formed files are read in one pass straight into the records; anything else is read
// held whole. Both must give the same profile or the same error, whatever the form.
TEST(ProfileShapes, OnePassAndHeldReadingAgree) {
    struct Case {
        std::string text;
        bool one_pass;  // whether the one pass reads it (the common forms)
    };
    const Case cases[] = {
        {with_action(R"({"type":"multi","steps":[{"type":"wait","ms":1},{"type":"text","text":"a\"b"}]})"), true},
        {with_action(R"({"steps":[{"ms":2,"type":"wait"}],"x":[1,{"type":3}],"type":"multi"})"), true},
        {with_action(R"(["multi",[["wait",5],["text","hi"],["brightness"]]])"), true},
        {with_action(R"({"type":"click","x":-3,"y":4,"button":"right"})"), true},
        {with_action(R"({"type":"micMute","mode":{"on":null}})"), true},
        {with_action(R"({"type":"multi","steps":[{"type":"micMute","mode":{"off":{}}}]})"), true},
        {with_action(R"({"type":"obs","do":"scene","scene":{"name":"S"},"on":"pc","slot":2})"), true},
        {with_action(R"({"type":"sound","file":"a.wav","output":{"id":"x"},"duck":30})"), true},
        {with_action(R"({"type":"run","command":"ls","args":["-l","/"],"cwd":null})"), true},
        {with_keys(R"("1":{"title":"A","toggle":{"title":"B","holdAction":{"type":"brightness"}}},"0":{},"1":{"glyph":"mic"})"),
         true},
        {R"(["p","d",null,["mpv"],[],[{"name":"a","folder":true,"picture":null}]])", true},
        {R"({"name":"p","device":"d","pages":[],"triggers":[{"when":{"at":"10:00","on":"time"},"action":{"type":"brightness"}},)"
         R"({"when":["obs","pc","sceneChanged"],"action":["page","x"]},{"action":{"type":"layer","to":"y"},"when":{"on":"shown","z":1}}]})",
         true},
        // A tag the one pass can't see plainly: that action alone is held.
        {with_action(R"({"type":"multi","steps":[{"type":7,"steps":[]}]})"), true},
        {with_action(R"({"typ\u0065":"text","text":"a"})"), true},
        // Tags last inside tags last, beside names with escapes and objects that aren't actions.
        {with_action(R"({"x":{"a":1,"type":"q"},"steps":[{"ms":1,"type":"wait"},{"\u0078":1,"type":"wait","ms":2},)"
                     R"({"t\u0079pe":"wait","ms":3},{"steps":[],"type":"mul\u0074i"}],"type":"multi"})"),
         true},
        // Forms the one pass leaves to the held reading.
        {with_action(R"({"x":1,"t\u0079pe":"text","type":"text","text":"a"})"), false},
        {with_action(R"({"type":"text","text":"a","type":"text"})"), false},
        {with_action(R"({"type":"multi","steps":[{"type":"text","text":"a","t\u0079pe":"wait"}]})"), false},
        {with_action(R"({"type":"multi","steps":[1]})"), false},
        {with_action(R"({"type":"multi","steps":[{"type":"wait","ms":1}, 2]})"), false},
        {with_action(R"(["brightness",1])"), false},
        {with_action(R"({"type":"click","x":1})"), false},
        {with_action(R"({"type":"wait","ms":-1})"), false},
        {with_action(R"({"type":"Hotkey"})"), false},
        {with_action(R"({"steps":[],"type":"multi","type":"multi"})"), false},
        {with_keys(R"("\u0030":{})"), false},
        {with_keys(R"("0":{"title":"A","title":"B"})"), false},
        {with_keys(R"("0":null)"), false},
        {R"({"name":"p","device":"d","pages":[]} x)", false},
        {R"({"name":"p","device":"d","pages":[{"name":"a","keys":{"0":{"action":{"type":"multi","steps":[)", false},
        {R"({"name":"p","device":"d"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto held = json::read_text_held<Profile>(c.text);
        EXPECT_EQ(profile_from_text(c.text), held);
        EXPECT_EQ(json::read_text_streamed<Profile>(c.text).has_value(), c.one_pass);
        if (c.one_pass) {
            EXPECT_TRUE(held) << held.error();
        }
    }
}

// A page keeps its keys in one array by position: in whatever order a file gives them, they
// come out in ascending order, and a position given again keeps its last key.
TEST(ProfileShapes, KeysComeOutByPositionAndARepeatedPositionKeepsItsLastKey) {
    struct Case {
        const char* keys;
        std::vector<std::pair<std::uint64_t, std::string>> want;
    };
    const Case cases[] = {
        {R"("1":{"title":"a"},"3":{"title":"b"},"3":{"title":"c"})", {{1, "a"}, {3, "c"}}},
        {R"("9":{"title":"a"},"3":{"title":"b"},"9":{"title":"c"},"0":{"title":"d"},"3":{"title":"e"})",
         {{0, "d"}, {3, "e"}, {9, "c"}}},
        {R"("2":{"title":"a"},"1":{"title":"b"},"2":{"title":"c"},"2":{"title":"d"},"0":{"title":"e"})",
         {{0, "e"}, {1, "b"}, {2, "d"}}},
        {R"("18446744073709551615":{"title":"a"},"0":{"title":"b"})", {{0, "b"}, {18446744073709551615ULL, "a"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string text = with_keys(c.keys);
        const auto streamed = json::read_text_streamed<Profile>(text);
        const auto held = json::read_text_held<Profile>(text);
        ASSERT_TRUE(streamed && held);
        for (const Profile& profile : {*streamed, *held}) {
            std::vector<std::pair<std::uint64_t, std::string>> got;
            for (const auto& [position, key] : profile.pages.at(0).keys) got.emplace_back(position, key.title);
            EXPECT_EQ(got, c.want);
        }
    }
}

// A key whose toggle holds a toggle, `depth` keys in all.
std::string nested_toggles(int depth) {
    std::string key = "{}";
    for (int i = 1; i < depth; ++i) key = R"({"toggle":)" + key + "}";
    return with_keys(R"("0":)" + key);
}

// Forms at the edges of the reading rules: whichever way a text is read, the outcome is the
// held reading's, and what the one pass accepts the held reading accepts the same.
TEST(ProfileShapes, OnePassAgreesAtTheEdgesOfTheRules) {
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        // Byte-order mark, whitespace the format doesn't know, whitespace it does.
        {"\xEF\xBB\xBF" + with_keys(""), false},
        {with_keys("") + "\f", false},
        {" \t\r\n" + with_keys("") + " \n", true},
        // Nesting up to and past the limit, in keys and in actions whose tags come last.
        {nested_toggles(123), true},
        {nested_toggles(124), false},
        {nested_multi(60, 1, true), true},
        {nested_multi(61, 1, true), false},
        {nested_multi(60, 1, false), true},
        {nested_multi(61, 1, false), false},
        // Numbers at their limits.
        {with_keys(R"("0":{"titleSize":255,"titleMargin":0,"pictureScale":65535})"), true},
        {with_keys(R"("0":{"titleSize":256})"), false},
        {with_keys(R"("0":{"titleSize":12.0})"), false},
        {with_keys(R"("0":{"pictureScale":-1})"), false},
        {with_action(R"({"type":"wait","ms":18446744073709551615})"), true},
        {with_action(R"({"type":"wait","ms":18446744073709551616})"), false},
        {with_action(R"({"type":"wait","ms":1e2})"), false},
        {with_action(R"({"type":"wait","ms":-0})"), false},
        {with_action(R"({"type":"click","x":-2147483648,"y":2147483647})"), true},
        {with_action(R"({"type":"click","x":-2147483649,"y":0})"), false},
        // Key positions.
        {with_keys(R"("18446744073709551615":{})"), true},
        {with_keys(R"("18446744073709551616":{})"), false},
        {with_keys(R"("01":{})"), false},
        {with_keys(R"("1.0":{})"), false},
        {with_keys(R"("-1":{})"), false},
        {with_keys(R"("1\u0030":{})"), false},
        {with_keys(R"("":{})"), false},
        // Escapes in names and texts.
        {with_keys(R"("0":{"ti\u0074le":"\u00e9\ud83d\ude00\n\/"})"), true},
        {with_keys(R"("0":{"title":"A","ti\u0074le":"B"})"), false},
        {with_keys(R"("0":{"title":"\ud800"})"), false},
        {with_keys(R"("0":{"title":"a\x"})"), false},
        // Empty containers and nulls.
        {with_keys(R"("0":{},"1":[],"2":{"toggle":null,"action":null,"holdAction":null,"font":null})"), true},
        {with_keys(R"("0":{"title":null})"), false},
        {with_action("{}"), false},
        {with_action("[]"), false},
        {with_action("null"), true},
        {with_action(R"({"type":"multi","steps":[]})"), true},
        {R"({"name":"p","device":"d","apps":[],"triggers":[],"pages":[{"name":"a","keys":{}}],"pack":null})", true},
        {R"({"name":"p","device":"d","pages":{}})", false},
        // Array forms at their lengths.
        {with_keys(R"("0":["A","top",1,2,"f","t","g","i","c","p",3,null,null,null])"), true},
        {with_keys(R"("0":["A","top",1,2,"f","t","g","i","c","p",3,null,null,null,null])"), false},
        {with_action(R"(["click",1,2,"left",3])"), false},
        {R"(["p","d",null,[],[],[],1])", false},
        // Enumerations: the unit value is null in a key, null or {} inside an action.
        {with_keys(R"("0":{"titlePos":{"top":null}})"), true},
        {with_keys(R"("0":{"titlePos":{"top":{}}})"), false},
        {with_keys(R"("0":{"titlePos":{"top":null,"middle":null}})"), false},
        // Text that looks like a tag, in strings and in objects that are no action.
        {with_action(R"({"text":"\"type\":\"wait\",{[","x":{"type":"wait"},"type":"text"})"), true},
        {with_action(R"({"x":"]}","steps":[{"y":["{"],"ms":1,"type":"wait"}],"type":"multi"})"), true},
        // Tags of different records last, one beside the other.
        {R"({"name":"p","device":"d","pages":[],"triggers":[)"
         R"({"when":{"x":{"on":"obs"},"at":"1","on":"time"},"action":{"steps":[{"ms":1,"type":"wait"}],"type":"multi"}},)"
         R"({"action":{"x":{"type":"page"},"type":"brightness"},"when":{"event":"streamStarted","on":"obs"}}]})",
         true},
        {R"({"name":"p","device":"d","pages":[],"triggers":[{"when":{"at":"1","on":"time","on":"time"},"action":["brightness"]}]})",
         false},
        {R"({"name":"p","device":"d","pages":[],"triggers":[{"when":{"on":"obs"},"action":["brightness"]}]})", false},
        {R"({"name":"p","device":"d","pages":[],"triggers":[{"when":{"on":"shown","at":1},"action":{"type":3}}]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 300));
        const auto held = json::read_text_held<Profile>(c.text);
        EXPECT_EQ(held.has_value(), c.reads) << (held ? "" : held.error());
        EXPECT_EQ(profile_from_text(c.text), held);
        if (const auto streamed = json::read_text_streamed<Profile>(c.text)) {
            ASSERT_TRUE(held) << held.error();
            EXPECT_EQ(*streamed, *held);
        }
    }
}

// Read in one pass, a profile holds little more while it is read than the finished records
// hold (a copy of them costs what they hold), whatever its shape.
TEST(ProfileShapes, ReadingHoldsLittleBeyondTheRecords) {
    if (!AllocationMeter::available()) GTEST_SKIP() << "needs the address sanitizer's allocator";
    std::string many_keys;
    for (int i = 0; i < 2000; ++i) {
        many_keys += fmt::format(R"({}"{}":{{"title":"Key {}","glyph":"mic","action":{{"type":"hotkey","chords":[["ctrl","{}"]]}}}})",
                                 i ? "," : "", i, i, i % 10);
    }
    const std::string shapes[] = {with_keys(many_keys), nested_multi(58, 3000, true), nested_multi(58, 3000, false)};
    for (const auto& text : shapes) {
        std::size_t reading = 0;
        std::size_t copying = 0;
        {
            AllocationMeter meter;
            auto profile = profile_from_text(text);
            reading = meter.peak();
            ASSERT_TRUE(profile) << profile.error();
            AllocationMeter copy_meter;
            const Profile copy = *profile;
            copying = copy_meter.peak();
        }
        EXPECT_LT(reading, copying * 5 / 4 + 4096) << "reading " << reading << ", records " << copying;
    }
}

}  // namespace
}  // namespace corvanel::profiles
