// What a profile costs to read must follow its size, whatever its shape: nesting never makes
// the reader copy what it has read once per level.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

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
