#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::json {
namespace {

TEST(Utf8, OnlyWellFormedSequencesPassAndTheRestShowsAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string shown;  // lossy_utf8; equal to bytes exactly when they are valid
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"\u00E9\u2212\U0001F600", "\u00E9\u2212\U0001F600"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"x\xE2\x88", "x" + fffd + fffd},                 // cut short at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.shown) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.shown) << c.bytes;
    }
}

}  // namespace
}  // namespace corvanel::json
