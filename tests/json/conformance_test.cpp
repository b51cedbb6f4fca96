// Edge cases of the strict reader and the writer: every syntax error with its place in the
// text, the number classes at the 64-bit edges, strings, nesting, value descriptions and the
// writer's number and string forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/numbers.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvanel::json {
namespace {

// The compact text of what was read, or the error with its position.
std::string outcome(std::string_view text) {
    // Successful reads get the prefix "read: ", so a string value that looks like an error message
    // can't be taken for one.
    auto v = parse(text);
    if (v) return "read: " + to_compact(*v);
    return with_position(text, v.error());
}

// The text is a std::string and not a character pointer, because some cases contain a NUL byte and
// need their length kept.
struct TextCase {
    std::string text;
    std::string expected;
};

TEST(Conformance, SyntaxErrorsInEveryPlace) {
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\xA0" directly followed by "1" would be read as one longer escape. The case
    // 1.7976931348623159e308 is just over the largest double, 1.7976931348623157e308, by enough to
    // round out of range.
    const TextCase cases[] = {
        // Whitespace: blank, tab, line feed and carriage return only.
        {" \t\r\n 1 \t\r\n ", "read: 1"},
        {"\f1", "expected value at line 1 column 1"},
        {"1\f", "trailing characters at line 1 column 2"},
        {"[1,\v2]", "expected value at line 1 column 4"},
        {"\xC2\xA0"
         "1",
         "expected value at line 1 column 1"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        // Lines are counted by line feeds alone; columns are bytes.
        {"{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
        {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},
        {"[1,\n\n\n  ]", "trailing comma at line 4 column 3"},
        // Containers.
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"[1 , ]", "trailing comma at line 1 column 6"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"{null:1}", "key must be a string at line 1 column 2"},
        {"{\"a\"=1}", "expected `:` at line 1 column 5"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{}  \n x", "trailing characters at line 2 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        // Words.
        {"True", "expected value at line 1 column 1"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[fals]", "expected ident at line 1 column 6"},
        {"t", "EOF while parsing a value at line 1 column 1"},
        {"[nan]", "expected ident at line 1 column 3"},
        {"[NaN]", "expected value at line 1 column 2"},
        {"'a'", "expected value at line 1 column 1"},
        // Numbers.
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"[-]", "invalid number at line 1 column 3"},
        {"00", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e-", "EOF while parsing a value at line 1 column 3"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1e+-1]", "invalid number at line 1 column 5"},
        {"1.5.2", "trailing characters at line 1 column 4"},
        {"0x10", "trailing characters at line 1 column 2"},
        {"1e309", "number out of range at line 1 column 5"},
        {"[1.7976931348623159e308]", "number out of range at line 1 column 23"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"-1" + std::string(400, '0') + ".5", "number out of range at line 1 column 404"},
        // Strings.
        {"\"", "EOF while parsing a string at line 1 column 1"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12\"]", "invalid escape at line 1 column 6"},
        {"\"\\x41\"", "invalid escape at line 1 column 3"},
        {"\"\\U0041\"", "invalid escape at line 1 column 3"},
        {"\"\\'\"", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {std::string("\"\0\"", 3),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\\uDFFF\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\\uD800\\u00", "EOF while parsing a string at line 1 column 11"},
        // Text that is not UTF-8: a stray continuation byte, an overlong form, an encoded
        // surrogate, a cut-off sequence, a code point above U+10FFFF.
        {"\"a\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
        {"[\"ok\",\n \"\xFF\"]", "invalid unicode code point at line 2 column 3"},
        {"[\xE2\x82\xAC]", "expected value at line 1 column 2"},
        // Names.
        {"{\"a\x01\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"{\"\\q\":1}", "invalid escape at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << c.text;
    }
}

TEST(Conformance, WhatReadsBack) {
    // A surrogate pair joins into one character: D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200 =
    // U+1F600. Numbers too small for a double become 0.0, unlike numbers too large, which are
    // errors. The last case shows that the exponent must count before the range is judged: 1 with
    // 400 zeros is out of range alone, but with e-400 it is exactly 1.
    const TextCase cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u0000\u001F\u007f")", R"("\u0000\u001f)"
                                    "\x7f\""},
        {R"("\u00E9\u20ac\uD83D\uDE00\uDBFF\uDFFF")",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
        {"\"\x7f \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF\"",
         "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF\""},
        {R"({"\u0074ype": 1, "": 2, "a\u0000": 3})", R"({"type":1,"":2,"a\u0000":3})"},
        {"[true,false,null,[],{},[[]],{\"a\":{}}]", "[true,false,null,[],{},[[]],{\"a\":{}}]"},
        {"1E5", "100000.0"},
        {"1e+2", "100.0"},
        {"-0.0", "-0.0"},
        {"0e-5", "0.0"},
        {"1e0000000000000000000001", "10.0"},
        {"0." + std::string(400, '0') + "1", "0.0"},
        {"1" + std::string(400, '0') + "e-400", "1.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text), "read: " + c.expected) << c.text;
    }
}

// Keeps the kind apart from the description, because the kind decides later whether an integer
// member reports a wrong type or a wrong value.
struct NumberCase {
    std::string text;
    Value::Kind kind;
    std::string described;
};

// Non-negative integers are U64 and stay exact: 9007199254740993 is 2^53 + 1, which a double can't
// hold. A fraction or an exponent makes a number F64 even when it is whole, and so does an integer
// below the 64-bit signed range.
TEST(Conformance, NumbersAtTheEdgesAndTheirDescriptions) {
    using K = Value::Kind;
    // Descriptions give the shortest digits that lead back to the same double. Doubles near
    // 1234567890123456.7 are 0.25 apart, so the value held is ...456.75 and prints as ...456.8.
    // The smallest double is about 4.94e-324; 2.5e-324 is just over half of it and rounds up,
    // while 2e-324 rounds to zero and a negative one keeps its sign.
    const NumberCase cases[] = {
        {"18446744073709551615.0", K::F64, "floating point `1.8446744073709552e19`"},
        {"9223372036854775808", K::U64, "integer `9223372036854775808`"},
        {"-18446744073709551616", K::F64, "floating point `-1.8446744073709552e19`"},
        {"9007199254740993", K::U64, "integer `9007199254740993`"},
        {"0.0", K::F64, "floating point `0.0`"},
        {"1E5", K::F64, "floating point `100000.0`"},
        {"0.1", K::F64, "floating point `0.1`"},
        {"0.30000000000000004", K::F64, "floating point `0.30000000000000004`"},
        {"1234567890123456.7", K::F64, "floating point `1234567890123456.8`"},
        {"-1e16", K::F64, "floating point `-1e16`"},
        {"1e300", K::F64, "floating point `1e300`"},
        {"0.000015", K::F64, "floating point `0.000015`"},
        {"1.5e-6", K::F64, "floating point `1.5e-6`"},
        {"1e-320", K::F64, "floating point `1e-320`"},
        {"2.5e-324", K::F64, "floating point `5e-324`"},
        {"2e-324", K::F64, "floating point `0.0`"},
        {"-2e-324", K::F64, "floating point `-0.0`"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        // Stops the test here on a read error, since the next lines dereference v.
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(describe(*v), c.described) << c.text;
    }
}

TEST(Conformance, StringDescriptions) {
    // The string with the NUL byte gives its length, 4, because a constructor without it would
    // stop at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 'quoted' text / slash", R"(string "plain 'quoted' text / slash")"},
        {"\"\\", R"(string "\"\\")"},
        {std::string("\t\n\r\0", 4), R"(string "\t\n\r\0")"},
        {"\b\f\v\x1b\x7f", R"(string "\u{8}\u{c}\u{b}\u{1b}\u{7f}")"},
        {"\xC2\x80\xC2\x9F\xC2\xAD", R"(string "\u{80}\u{9f}\u{ad}")"},
        {"\xE2\x80\xA8\xE2\x80\x8B\xEF\xBB\xBF", R"(string "\u{2028}\u{200b}\u{feff}")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "string \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    };
    for (const auto& [text, described] : cases) {
        EXPECT_EQ(describe(Value(text)), described) << text;
    }
}

TEST(Conformance, ClosingAContainerGivesItsLevelBack) {
    // Two siblings that each reach the 127th level read; one level more fails.
    std::string mixed;
    // Each round opens an object and an array, so 63 rounds make 126 levels. The outer bracket
    // added later makes 127.
    for (int i = 0; i < 63; ++i) mixed += "{\"a\":[";
    std::string closed = mixed + "1";
    for (int i = 0; i < 63; ++i) closed += "]}";
    const std::string compact = to_compact(*parse(closed));
    // If closing a container didn't lower the depth, the second sibling would start at 127 instead
    // of 1 and fail at its first bracket.
    EXPECT_EQ(outcome("[" + closed + "," + closed + "]"), "read: [" + compact + "," + compact + "]");
    // The deepest bracket of the second sibling is the 128th level.
    const std::string over = "[" + closed + ",[" + closed + "]]";
    // The text is a single line, so the column is the byte offset plus 1. The last "[" in the text
    // is the innermost one of the second sibling, at 1 + 1 + 126 = 128 levels.
    EXPECT_EQ(outcome(over),
              "recursion limit exceeded at line 1 column " + std::to_string(over.rfind('[') + 1));
}

// The digits must be the shortest for a 32-bit float. Widened to a double first, 0.3f would show
// the digits of about 0.300000012.
TEST(Conformance, WriterF32Digits) {
    // Exponent form starts earlier than in the 64-bit descriptions: 1e13 already uses it here,
    // while 1234567890123456.8 is still written out there. 16777217 is 2^24 + 1, which a float
    // can't hold, so the literal itself is already 16777216.
    const std::pair<float, std::string> cases[] = {
        {1e13f, "1e13"},
        {1.2345e12f, "1234500000000.0"},
        {-1.5e13f, "-1.5e13"},
        {9.999999e-7f, "9.999999e-7"},
        {0.3f, "0.3"},
        {1.0f / 3.0f, "0.33333334"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {-std::numeric_limits<float>::max(), "-3.4028235e38"},
        {16777217.0f, "16777216.0"},
        {123456.7f, "123456.7"},
    };
    for (const auto& [f, text] : cases) {
        EXPECT_EQ(format_f32(f), text) << f;
    }
}

TEST(Conformance, WriterStringsAndNames) {
    Writer w(Writer::Style::Compact);
    w.begin_object();
    // The length, 5, counts bytes after the escapes are resolved: k, a quote, a backslash, 0x01
    // and 0x7F. It has to be adjusted when the literal changes.
    w.name(std::string("k\"\\\x01\x7f", 5));
    // Without the length the string would be empty, as its first byte is NUL. The 7 bytes are four
    // single ones and the three of U+2028.
    w.string(std::string("\0\x0b\x1f/\xE2\x80\xA8", 7));
    w.end_object();
    EXPECT_EQ(w.text(), "{\"k\\\"\\\\\\u0001\x7f\":\"\\u0000\\u000b\\u001f/\xE2\x80\xA8\"}");
}

// What a number member makes of a JSON text: its value or the error.
template <class T>
std::string member_outcome(std::string_view text) {
    // Returns messages without a position, because a member is read from a Value and no longer
    // from the text.
    auto v = parse(text);
    if (!v) return v.error().message;
    auto r = Codec<T>::read(*v, Context::editor());
    if (!r) return r.error().message;
    // std::to_string would give a float six fixed decimals and turn 1e-46 or 3.4028235e38 into
    // something the expected texts can't match.
    if constexpr (std::is_same_v<T, float>) return format_f32(*r);
    // A std::uint8_t is promoted to int here, so 255 comes out as digits and not as a character.
    return std::to_string(*r);
}

// Two errors are kept apart. An integer outside the member's range is an invalid value, while a
// number the reader holds as floating point is an invalid type, even if it is whole, like 5e0.
// "-0" falls in the second group because the reader keeps its sign as -0.0.
TEST(Conformance, IntegerMembersAtTheirRangeEdges) {
    const std::pair<std::string, std::string> u8[] = {
        {"255", "255"},
        {"256", "invalid value: integer `256`, expected u8"},
        {"-1", "invalid value: integer `-1`, expected u8"},
        {"-0", "invalid type: floating point `-0.0`, expected u8"},
        {"5e0", "invalid type: floating point `5.0`, expected u8"},
        {"\"5\"", "invalid type: string \"5\", expected u8"},
    };
    for (const auto& [text, expected] : u8) EXPECT_EQ(member_outcome<std::uint8_t>(text), expected) << text;

    EXPECT_EQ(member_outcome<std::uint16_t>("65535"), "65535");
    EXPECT_EQ(member_outcome<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(member_outcome<std::int32_t>("-2147483648"), "-2147483648");
    EXPECT_EQ(member_outcome<std::int32_t>("2147483647"), "2147483647");
    EXPECT_EQ(member_outcome<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(member_outcome<std::int32_t>("2147483648"),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(member_outcome<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
    // 2^63 still fits the reader's unsigned kind, so it arrives as an integer and is only out of
    // range.
    EXPECT_EQ(member_outcome<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    // One below the lowest signed 64-bit number fits neither integer kind. It arrives as floating
    // point, so the error names the type and shows the rounded number. The same happens to 2^64
    // below.
    EXPECT_EQ(member_outcome<std::int64_t>("-9223372036854775809"),
              "invalid type: floating point `-9.223372036854776e18`, expected i64");
    EXPECT_EQ(member_outcome<std::uint64_t>("18446744073709551615"), "18446744073709551615");
    EXPECT_EQ(member_outcome<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

// Unlike integer members, a float member accepts both integers and floating point, and rounds
// without an error. 16777217 lies exactly between 16777216 and 16777218 and goes to the even
// neighbour. 1e-46 is less than half the smallest float, about 1.4e-45, so it becomes zero and
// keeps its sign. null is refused here.
TEST(Conformance, F32MembersTakeTheNearestValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"3", "3.0"},
        {"16777217", "16777216.0"},
        {"-16777217", "-16777216.0"},
        {"0.1", "0.1"},
        {"3.4028235e38", "3.4028235e38"},
        {"1e-46", "0.0"},
        {"-1e-46", "-0.0"},
        {"null", "invalid type: null, expected f32"},
        {"true", "invalid type: boolean `true`, expected f32"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(member_outcome<float>(text), expected) << text;
    // Beyond the 32-bit range a number becomes infinite (an optional member then writes null).
    auto huge = Codec<float>::read(*parse("1e39"), Context::editor());
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, std::numeric_limits<float>::infinity());
}

// Replacement goes byte by byte for the encoded surrogate: ED A0 80 gives three U+FFFD, one for
// each byte. Valid sequences before a bad byte stay whole, as C3 A9 followed by a stray 80 shows.
// The literal with "b" is split because "b" is a hex digit and would join the escape.
TEST(Conformance, WriterNeverWritesTextItsReaderRefuses) {
    // A text that did not come through the reader (a process or file name, say) may hold
    // bytes that are not UTF-8; each is written as U+FFFD so that the file reads back.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC3\xA9\x80", "\xC3\xA9\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [text, written] : cases) {
        // The same text serves as name and as value, so both ways of writing a string are covered.
        const Value v(Value::Object{{text, Value(text)}});
        auto back = parse(to_pretty(v));
        ASSERT_TRUE(back) << back.error().message;
        // The comparison is made on the values read back, so the layout of the pretty output
        // doesn't matter.
        EXPECT_EQ(*back, Value(Value::Object{{written, Value(written)}}));
    }
}

}  // namespace
}  // namespace corvanel::json
