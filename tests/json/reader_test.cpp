/*
 * Feeds short JSON texts to parse, parse_merged, parse_partial, parse_within and the pull Reader,
 * and compares the values, kinds, costs and error messages they give with expected ones. Small
 * helpers turn an outcome into a string, so one table can hold good and broken texts side by side.
 * The table tests loop over their cases and attach the text to the assertions, so a failure names
 * the case it came from.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value.h"
#include "json/writer.h"

namespace corvanel::json {
namespace {

// Folds both outcomes into one string. The "read: " prefix marks a success, so a text that is
// accepted against expectation fails the comparison and shows what was read.
std::string error_of(std::string_view text) {
    auto v = parse(text);
    if (v) return "read: " + to_compact(*v);
    return with_position(text, v.error());
}

// nested(2) gives "[[]]": the innermost array is empty, and levels is both the depth and the
// column of the last opening bracket. It must not be negative, since it converts to an unsigned
// count.
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

struct SyntaxCase {
    std::string text;
    std::string expected;
};

TEST(Reader, SyntaxErrorsAndTheirPositions) {
    // A text that breaks off is placed at its last character, so "[1," gives column 3 and the
    // empty text column 0. A bad character is placed at itself, as in "[@]" at column 2, while a
    // bad surrogate is placed at the last hex digit read. The last rows fix the depth limit: 127
    // arrays are read, the 128th bracket is refused. The 200 braces never get that deep, because
    // the second one already stands where a name must be.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[nulx]", "expected ident at line 1 column 5"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[@]", "expected value at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"[1ex]", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e99999999999999999999", "number out of range at line 1 column 22"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[.5]", "expected value at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD83Dx\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD83D\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD83D", "EOF while parsing a string at line 1 column 7"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {nested(127), "read: " + nested(127)},
        {"[" + nested(127) + "]", "recursion limit exceeded at line 1 column 128"},
        {std::string(200, '{'), "key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), c.expected) << c.text;
    }
}

// Each round adds one object and one array in six characters, so 64 rounds make 128 levels and 384
// characters. The last bracket is the first one over the limit. The text also ends there, so only
// the message tells this error from an early end of input.
TEST(Reader, RecursionLimitCountsObjectsAndArraysTogether) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "{\"a\":[";
    EXPECT_EQ(error_of(text), "recursion limit exceeded at line 1 column 384");
}

// The kind is checked apart from the description, because U64 and I64 are both described as
// "integer".
struct NumberCase {
    std::string text;
    Value::Kind kind;
    std::string described;
};

TEST(Reader, NumberClasses) {
    // A whole number without fraction or exponent is U64 if not negative and I64 if negative, as
    // long as it fits in 64 bits; one step beyond either range it becomes F64. "-0" is F64 too,
    // which keeps its sign. A value too small for a double becomes a signed zero instead of an
    // error. The exponent isn't judged alone: "0.0001e310" is read as 1e306.
    const NumberCase cases[] = {
        {"0", Value::Kind::U64, "integer `0`"},
        {"18446744073709551615", Value::Kind::U64, "integer `18446744073709551615`"},
        {"18446744073709551616", Value::Kind::F64, "floating point `1.8446744073709552e19`"},
        {"-1", Value::Kind::I64, "integer `-1`"},
        {"-9223372036854775808", Value::Kind::I64, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Value::Kind::F64, "floating point `-9.223372036854776e18`"},
        {"-0", Value::Kind::F64, "floating point `-0.0`"},
        {"5.0", Value::Kind::F64, "floating point `5.0`"},
        {"5e0", Value::Kind::F64, "floating point `5.0`"},
        {"1.5", Value::Kind::F64, "floating point `1.5`"},
        {"1e15", Value::Kind::F64, "floating point `1000000000000000.0`"},
        {"1e16", Value::Kind::F64, "floating point `1e16`"},
        {"15e15", Value::Kind::F64, "floating point `1.5e16`"},
        {"0.00001", Value::Kind::F64, "floating point `0.00001`"},
        {"0.000001", Value::Kind::F64, "floating point `1e-6`"},
        {"1e-400", Value::Kind::F64, "floating point `0.0`"},
        {"-1e-400", Value::Kind::F64, "floating point `-0.0`"},
        {"0e999999999999", Value::Kind::F64, "floating point `0.0`"},
        {"1.7976931348623157e308", Value::Kind::F64, "floating point `1.7976931348623157e308`"},
        {"5e-324", Value::Kind::F64, "floating point `5e-324`"},
        {"1e-99999999999999999999", Value::Kind::F64, "floating point `0.0`"},
        {"0.0001e310", Value::Kind::F64, "floating point `1e306`"},
        {"123456789012345678901234567890", Value::Kind::F64, "floating point `1.2345678901234568e29`"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        // The message is evaluated only when the assertion fails, so error() isn't called on a
        // good result. ASSERT ends the test here because the next lines dereference v.
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(describe(*v), c.described) << c.text;
    }
}

TEST(Reader, StringsAndEscapes) {
    // The raw string hands the escapes to the parser unchanged. The pair D83D DE00 must join into
    // the single code point U+1F600, four bytes in UTF-8, and the escaped and the literal é must
    // give the same two bytes.
    auto v = parse(R"(["\uD83D\uDE00", "a\"\\\/\b\f\n\r\t", "\u00e9", "é"])");
    ASSERT_TRUE(v);
    const auto& items = v->as_array();
    EXPECT_EQ(items[0].as_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(items[1].as_string(), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(items[2].as_string(), "\xC3\xA9");
    EXPECT_EQ(items[3].as_string(), "\xC3\xA9");
}

TEST(Reader, ObjectsKeepOrderAndRepeatedNames) {
    auto v = parse(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(v);
    const auto& members = v->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "b");
    // The number is built as std::uint64_t because a whole number that isn't negative is read as
    // U64.
    EXPECT_EQ(members[2].value, Value(std::uint64_t{3}));

    // Merging keeps the place of the first "b" but the value of the last one, so 3 comes before
    // "a".
    auto merged = parse_merged(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(merged);
    EXPECT_EQ(to_compact(*merged), R"({"b":3,"a":2})");
}

// What a partial read kept, as compact text: an array or object that broke off has no closing
// bracket, a member name whose value never began is followed by "?", and an element that
// began but broke off is "?".
std::string kept(const Value& v, const Partial& partial) {
    // Scalars are printed directly. Containers are walked by hand, since the compact writer alone
    // wouldn't show which of them broke off.
    if (!v.is_container()) return to_compact(v);
    std::string out = v.is_array() ? "[" : "{";
    // out starts as the opening bracket alone, so a size above one means an item came before and a
    // comma is due.
    const auto add = [&](std::string item) {
        if (out.size() > 1) out += ',';
        out += item;
    };
    if (v.is_array()) {
        for (const auto& item : v.as_array()) add(kept(item, partial));
        // In a broken text the arrays around the fault are incomplete too. Comparing with begin()
        // gives the "?" to the one array whose element was pending: of 127 open arrays only the
        // innermost gets it. It's added last because the pending element follows the finished
        // ones.
        if (partial.pending_element && partial.pending_array == v.begin() && v.incomplete()) add("?");
    } else {
        for (const auto& member : v.as_object())
            add(to_compact(Value(member.name)) + ":" + kept(member.value, partial));
        if (partial.pending_name && partial.pending_object == v.begin() && v.incomplete()) {
            add(to_compact(Value(partial.pending_name->name)) + ":?");
        }
    }
    if (!v.incomplete()) out += v.is_array() ? "]" : "}";
    return out;
}

TEST(Reader, PartialReadKeepsWhatCameBeforeTheError) {
    // "[1, 2,]" keeps no "?", since no third element began, while "[nul" does. A name without its
    // colon already counts as a pending name. In the row with trailing characters the value itself
    // is whole, so it's kept with its closing brackets although the read fails.
    const struct {
        std::string text;
        std::string kept;  // empty: no value began
        std::string error;
    } cases[] = {
        {R"({"a": [1, {"b": 2}, {"c": tru})", R"({"a":[1,{"b":2},{"c":?)",
         "expected ident at line 1 column 30"},
        {"[1, [2, [3", "[1,[2,[3", "EOF while parsing a list at line 1 column 10"},
        {"[1, 2,]", "[1,2", "trailing comma at line 1 column 7"},
        {"[1 2]", "[1", "expected `,` or `]` at line 1 column 4"},
        {"[[1], -]", "[[1],?", "invalid number at line 1 column 8"},
        {"[nul", "[?", "EOF while parsing a value at line 1 column 4"},
        {R"({"a": 1, "b" 2})", R"({"a":1,"b":?)", "expected `:` at line 1 column 14"},
        {R"({"a": 1, "b": -})", R"({"a":1,"b":?)", "invalid number at line 1 column 16"},
        {R"({"a": [{}, {"b": 1 "c": 2}]})", R"({"a":[{},{"b":1)", "expected `,` or `}` at line 1 column 20"},
        {R"({"a": {"b": 1}} x)", R"({"a":{"b":1}})", "trailing characters at line 1 column 17"},
        {"[" + nested(127) + "]", std::string(127, '[') + "?",
         "recursion limit exceeded at line 1 column 128"},
        {" ", "", "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_partial(c.text);
        ASSERT_FALSE(r) << c.text;
        // The kept value is absent when no value began, as for the text " ", so it's tested before
        // being dereferenced.
        EXPECT_EQ(r.error().value ? kept(*r.error().value, r.error()) : "", c.kept) << c.text;
        EXPECT_EQ(with_position(c.text, r.error().error), c.error) << c.text;
        // A plain parse must report the same fault at the same place; a partial read differs only
        // in what it keeps.
        EXPECT_EQ(with_position(c.text, parse(c.text).error()), c.error) << c.text;
    }
    auto whole = parse_partial(R"({"a": [1]})");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->incomplete());
    EXPECT_FALSE(whole->as_object()[0].value.incomplete());
}

TEST(Reader, PullEventsCarryPositions) {
    Reader reader("{\"k\": [true]}");
    std::vector<Reader::Event> events;
    while (true) {
        auto e = reader.next();
        ASSERT_TRUE(e);
        events.push_back(*e);
        if (*e == Reader::Event::Name) {
            EXPECT_EQ(reader.name(), "k");
        }
        if (*e == Reader::Event::Scalar) {
            // The end is an offset one past the token: "true" fills offsets 7 to 10. It's asked
            // for before the next call to next(), while the scalar is the current event.
            EXPECT_EQ(reader.token_end(), 11u);
        }
        if (*e == Reader::Event::End) break;
    }
    using E = Reader::Event;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(events, (std::vector<E>{E::BeginObject, E::Name, E::BeginArray, E::Scalar, E::EndArray,
                                      E::EndObject, E::End}));
}

// What a text costs once read: the outermost value, each array element twice (its array
// may hold room for as many again), each member twice with its name, and every text.
TEST(Reader, ParseWithinRefusesATextAtTheValueThatCostsTooMuch) {
    constexpr std::size_t v = sizeof(Value);
    constexpr std::size_t m = sizeof(Value::Member);
    struct Case {
        std::string text;
        std::size_t cost;  // what it costs whole; unused for a broken text
        std::optional<ParseFault> fault;
    };
    // The object row adds up as one outer value, two members counted twice, three bytes of names
    // and three bytes of text. In "[[],[[]]]" three arrays are elements of another, which makes
    // six element slots besides the outer value.
    const Case cases[] = {
        {"[0,0,0,0]", v + 4 * 2 * v, std::nullopt},
        {"[[],[[]]]", v + 3 * 2 * v, std::nullopt},
        {R"({"ab":"xyz","c":{}})", v + 2 * m + 2 + 3 + 2 * m + 1, std::nullopt},
        {"\"text\"", v + 4, std::nullopt},
        {"[0,0,", 0, ParseFault::NotJson},
        {"[0] 1", 0, ParseFault::NotJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The limit is the exact cost, which must still be accepted. A broken text gets ample room
        // instead, so that its cost can't be the reason for the refusal.
        const auto within = parse_within(c.text, c.fault ? 1u << 20 : c.cost);
        if (c.fault) {
            ASSERT_FALSE(within);
            EXPECT_EQ(within.error(), *c.fault);
            continue;
        }
        ASSERT_TRUE(within);
        EXPECT_EQ(*within, *parse(c.text));
        // One byte less must fail. Together with the exact limit above this pins the cost from
        // both sides.
        const auto over = parse_within(c.text, c.cost - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), ParseFault::TooLarge);
    }
    // A text that would cost too much before it breaks off is refused for its cost.
    EXPECT_EQ(parse_within("[0,0,0,0,", 2 * v).error(), ParseFault::TooLarge);
}

TEST(ValueDescription, Strings) {
    EXPECT_EQ(describe(Value("a\"b\\c\td\ne\rf")), R"(string "a\"b\\c\td\ne\rf")");
    // The length is given because the text starts with a null character; without it the string
    // would be empty.
    EXPECT_EQ(describe(Value(std::string("\0\x1b\x7f", 3))), R"(string "\0\u{1b}\u{7f}")");
    // The bytes C2 85 are U+0085, a control character outside ASCII, and are escaped. The letter
    // after it is printed as it stands.
    EXPECT_EQ(describe(Value("\xC2\x85 \xC3\xA9")), "string \"\\u{85} \xC3\xA9\"");
    EXPECT_EQ(describe(Value(nullptr)), "null");
    EXPECT_EQ(describe(Value(true)), "boolean `true`");
    EXPECT_EQ(describe(Value(Value::Array{})), "sequence");
    EXPECT_EQ(describe(Value(Value::Object{})), "map");
    EXPECT_EQ(describe(Value(1e-7)), "floating point `1e-7`");
    EXPECT_EQ(describe(Value(100.0)), "floating point `100.0`");
}

}  // namespace
}  // namespace corvanel::json
