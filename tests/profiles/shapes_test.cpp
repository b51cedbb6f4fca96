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

}  // namespace
}  // namespace corvanel::profiles
