/*
 * Checks the JSON writer from two sides: fixed inputs against the exact text they must give, then
 * 400 generated values written in both styles and parsed back. Corpus builds those values from a
 * single seeded generator, so each draw shifts all later ones. In the round trip a value goes
 * through to_pretty and to_compact, both texts go through parse, and the pretty text stripped of
 * its layout must equal the compact one.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/numbers.h"
#include "json/reader.h"
#include "json/value.h"

namespace corvanel::json {
namespace {

// Exponent form begins below 0.000001 and above 1e12 in these cases; between them a whole number
// gets a trailing ".0". The digits are the fewest that still read back to the same float:
// denorm_min is about 1.4e-45, yet "1e-45" is enough because it is the nearest float.
TEST(Writer, F32ShortestDigits) {
    const std::pair<float, std::string> cases[] = {
        {2.0f, "2.0"},
        {0.1f, "0.1"},
        {1e-7f, "1e-7"},
        {0.000001f, "0.000001"},
        {1.5e13f, "1.5e13"},
        {1e12f, "1000000000000.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {100.0f, "100.0"},
        {-120.5f, "-120.5"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& [f, text] : cases) {
        EXPECT_EQ(format_f32(f), text) << f;
        // 0.0f and -0.0f compare equal here, so the sign of negative zero is held only by the text
        // comparison above.
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
}

// JSON has no spelling for infinity or NaN, so each becomes null and the array still parses. Both
// float widths are covered.
TEST(Writer, NonFiniteFloatsAreNull) {
    Writer w(Writer::Style::Compact);
    w.begin_array();
    w.f32(std::numeric_limits<float>::infinity());
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.f64(-std::numeric_limits<double>::infinity());
    w.end_array();
    EXPECT_EQ(w.text(), "[null,null,null]");
}

TEST(Writer, PrettyLayout) {
    // The member names are out of alphabetical order, so the expected text also fixes that parsing
    // and writing keep the order of the source.
    auto v = parse(R"({"a": [1, {"b": [], "c": null}], "o": {}, "n": -120, "s": [[true]]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_pretty(*v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": [],\n"
              "      \"c\": null\n"
              "    }\n"
              "  ],\n"
              "  \"o\": {},\n"
              "  \"n\": -120,\n"
              "  \"s\": [\n"
              "    [\n"
              "      true\n"
              "    ]\n"
              "  ]\n"
              "}");
}

TEST(Writer, StringEscapes) {
    std::string out;
    static constexpr char raw[] = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9";
    append_quoted(out, std::string_view(raw, sizeof raw - 1));
    EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\"");
}

// Random values of every kind, nested a few levels.
class Corpus {
public:
    explicit Corpus(unsigned seed) : rng_(seed) {}

    Value make(int depth) {
        // At depth 0 the two container kinds are out of range, which ends the recursion. make(4)
        // therefore nests at most four containers around a leaf.
        const int kind = pick(0, depth > 0 ? 7 : 5);
        switch (kind) {
            case 0:
                return Value(nullptr);
            case 1:
                return Value(pick(0, 1) == 1);
            case 2:
                return Value(std::uniform_int_distribution<std::uint64_t>()(rng_));
            case 3:
                // Always negative, from -1 down to -2^60. The cast comes before the
                // multiplication, because the product would overflow an int.
                return Value(-static_cast<std::int64_t>(pick(1, 1 << 30)) * pick(1, 1 << 30));
            case 4:
                return Value(float_value());
            case 5:
                return Value(text());
            case 6: {
                Value::Array items;
                for (int n = pick(0, 4); n > 0; --n) items.push_back(make(depth - 1));
                return Value(std::move(items));
            }
            default: {
                Value::Object members;
                // The braces fix the order of evaluation: the name is drawn before the value.
                // Names can repeat within an object, as text() is often empty.
                for (int n = pick(0, 4); n > 0; --n) members.push_back({text(), make(depth - 1)});
                return Value(std::move(members));
            }
        }
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    double float_value() {
        std::uniform_real_distribution<double> mantissa(-10, 10);
        // Stays finite: the largest magnitude is 10 * 2^1020, below the double limit of nearly
        // 2^1024. An infinity would be written as null and fail the round trip. The low end
        // reaches subnormals and zero.
        return std::ldexp(mantissa(rng_), pick(-1070, 1020));
    }

    std::string text() {
        // Quotes, backslashes, brackets and white space inside strings are there to upset escaping
        // and the whitespace stripper. Multi-byte characters are whole pieces, so any joined
        // string is valid UTF-8.
        static const std::string pieces[] = {"a",
                                             "Z",
                                             " ",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\n",
                                             "\t",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xF0\x9F\x98\x80",
                                             "{",
                                             "]",
                                             ":",
                                             ","};
        std::string s;
        for (int n = pick(0, 6); n > 0; --n) s += pieces[pick(0, std::size(pieces) - 1)];
        return s;
    }

    std::mt19937 rng_;
};

// Needs well-formed JSON, where a backslash inside a string is followed by another character.
std::string without_whitespace_outside_strings(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\') {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            // Only spaces and newlines are dropped. A tab used as layout would stay and make the
            // comparison with the compact text fail.
            out += c;
        }
    }
    return out;
}

TEST(Writer, RoundTripOverGeneratedCorpus) {
    Corpus corpus(20261213);
    for (int i = 0; i < 400; ++i) {
        const Value v = corpus.make(4);
        const std::string pretty = to_pretty(v);
        const std::string compact = to_compact(v);
        auto from_pretty = parse(pretty);
        auto from_compact = parse(compact);
        ASSERT_TRUE(from_pretty) << pretty << "\n" << from_pretty.error().message;
        ASSERT_TRUE(from_compact) << compact;
        EXPECT_EQ(*from_pretty, v) << pretty;
        EXPECT_EQ(*from_compact, v) << compact;
        EXPECT_EQ(without_whitespace_outside_strings(pretty), compact);
        EXPECT_EQ(pretty.back() == '\n', false);
    }
}

}  // namespace
}  // namespace corvanel::json
