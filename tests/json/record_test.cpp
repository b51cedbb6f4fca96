/*
 * Declares small sample records, an enumeration and a tagged variant, then reads JSON texts into
 * them and compares the result. Most tables take two routes: read_text works on the text itself
 * and reports positions, while read_editor works on a value that parse_merged has already built
 * and reports none. A value that was read is written back as compact text, so one expected string
 * covers either a canonical form or an error. Later tests cover start values, the nesting limit,
 * which of two faults is reported, and writing.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::json::example {

enum class Size { Small, Large };
// The names follow the order of the enumerators, so "small" stands for Small and "large" for
// Large. A new enumerator needs its name at the same position. The function sits in the namespace
// of Size, where argument-dependent lookup on Tag<Size> can find it.
constexpr auto json_enum_names(Tag<Size>) {
    return std::array<std::string_view, 2>{"small", "large"};
}

struct Pin {
    std::string label;
    std::uint8_t weight = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    bool bold = false;
    Size size = Size::Small;
    bool operator==(const Pin&) const = default;
};
constexpr auto json_record(Tag<Pin>) {
    // The order of this table is the order of writing and of the array form, so ["A", 2] sets
    // label and weight. Those two are required; the others keep their defaults when absent. A
    // field with Emit::UnlessDefault is left out of the output while it holds its default, whereas
    // empty tags and a small size are still written. The first argument is the name that error
    // messages quote.
    return record<Pin>("struct Pin",                                                                       //
                       required("label", &Pin::label),                                                     //
                       required("weight", &Pin::weight),                                                   //
                       defaulted("note", &Pin::note, Emit::UnlessDefault), defaulted("tags", &Pin::tags),  //
                       defaulted("bold", &Pin::bold, Emit::UnlessDefault), defaulted("size", &Pin::size));
}

struct Board {
    std::string name;
    // The keys are numbers, so the pins are written in numeric order: "9" comes before "10", which
    // text keys would reverse.
    std::map<std::uint64_t, Pin> pins;
    bool operator==(const Board&) const = default;
};
constexpr auto json_record(Tag<Board>) {
    return record<Board>("struct Board", required("name", &Board::name), defaulted("pins", &Board::pins));
}

// A tagged record: "kind" names the variant.
struct Go {
    std::int32_t steps = 0;
    Size size = Size::Small;
    bool operator==(const Go&) const = default;
};
constexpr auto json_record(Tag<Go>) {
    // The name appears in length errors, where the two elements it mentions are steps and size,
    // without the tag.
    return record<Go>("struct variant Move::Go", required("steps", &Go::steps),
                      defaulted("size", &Go::size, Emit::UnlessDefault));
}
// Has no field table, because the tag is all there is to it. In an object other members are
// ignored, but in array form an element after the tag is an error.
struct Stop {
    bool operator==(const Stop&) const = default;
};
// Chain holds a vector of Move, and Move holds a Chain, so Move has to be declared first. A vector
// may name an incomplete element type as long as the type is complete before the vector's members
// are used; for that reason the comparison is only declared inside Chain.
struct Move;
struct Chain {
    std::vector<Move> moves;
    bool operator==(const Chain&) const;
};
constexpr auto json_record(Tag<Chain>) {
    return record<Chain>("struct variant Move::Chain", required("moves", &Chain::moves));
}
// A struct rather than an alias, because only a struct can be declared ahead of its definition.
// The inherited constructors let a Go, Stop or Chain be turned into a Move directly. A
// default-constructed Move holds a Go, the first alternative.
struct Move : std::variant<Go, Stop, Chain> {
    using variant::variant;
};
// Written out: clang 14 can't default this comparison out of line.
bool Chain::operator==(const Chain& other) const {
    // Nested chains come back to this function through the variant's own comparison, and the
    // recursion ends at empty lists or other alternatives.
    return moves == other.moves;
}
// The order must match the alternatives of the variant, because a nested tag may also be given as
// its index: 0 is "go" and 1 is "stop". The array lives at namespace scope, so a view of it stays
// valid after json_tagged has returned.
inline constexpr std::array<std::string_view, 3> move_names{"go", "stop", "chain"};
constexpr TagRules json_tagged(Tag<Move>) {
    return {"kind", "internally tagged enum Move", move_names};
}

// A record whose members start from values other than their types' own defaults.
struct Shelf {
    // None of the three start values is empty or equal to its type's default, so a reader that
    // added to them instead of replacing them would give a visibly different result.
    std::vector<std::string> tags{"new"};
    std::map<std::uint64_t, Go> moves{{7, Go{7, Size::Large}}};
    Go go{3, Size::Large};
    bool operator==(const Shelf&) const = default;
};
// With no required member, "{}" is a valid Shelf too.
constexpr auto json_record(Tag<Shelf>) {
    return record<Shelf>("struct Shelf", defaulted("tags", &Shelf::tags), defaulted("moves", &Shelf::moves),
                         defaulted("go", &Shelf::go));
}

}  // namespace corvanel::json::example

namespace corvanel::json {
namespace {

using example::Board;
using example::Move;
using example::Pin;

// The error already carries its position and is returned as it is. A success is written in
// canonical form, with the members in table order and the defaults applied, so the order and
// spacing of the input don't matter.
template <class T>
std::string read_file_form(std::string_view text) {
    auto r = read_text<T>(text);
    if (!r) return r.error();
    return to_compact_text(*r);
}

// Parses the whole text before looking at the record. Repeated names are therefore merged before
// read_editor runs, and a syntax error is returned ahead of any record error.
template <class T>
std::string read_editor_form(std::string_view text) {
    auto v = parse_merged(text);
    if (!v) return v.error();
    auto r = read_editor<T>(*v);
    if (!r) return r.error();
    return to_compact_text(*r);
}

struct Case {
    std::string text;
    std::string file;    // what the file reader gives: canonical compact text or the error
    std::string editor;  // the same for the editor reader; empty: as for the file
};

TEST(Record, FieldTableReading) {
    // A wrong scalar is placed at its last character: null after "label" ends at column 14. A
    // wrong array or object is placed just before its bracket, so the [1] inside tags gives column
    // 42 although it opens at 43. A missing field is placed at the closing bracket. The length
    // error for ["A"] names all 6 elements, although two are enough. A repeated field is an error
    // in a file, while the editor's form takes the last one.
    const Case cases[] = {
        {R"({"weight": 3, "label": "A"})", R"({"label":"A","weight":3,"tags":[],"size":"small"})", ""},
        {R"({"label": "A", "weight": 3, "note": null, "bold": false, "other": {"x": [1]}})",
         R"({"label":"A","weight":3,"tags":[],"size":"small"})", ""},
        {R"({"label": "A", "weight": 3, "note": "", "bold": true, "size": "large"})",
         R"({"label":"A","weight":3,"note":"","tags":[],"bold":true,"size":"large"})", ""},
        {R"({"label": "A"})", "missing field `weight` at line 1 column 14", "missing field `weight`"},
        {R"({"weight": 1})", "missing field `label` at line 1 column 13", "missing field `label`"},
        {R"({"label": "A", "label": "B", "weight": 1})", "duplicate field `label` at line 1 column 22",
         R"({"label":"B","weight":1,"tags":[],"size":"small"})"},
        {R"({"label": null, "weight": 1})", "invalid type: null, expected a string at line 1 column 14",
         "invalid type: null, expected a string"},
        {R"({"label": "A", "weight": 256})", "invalid value: integer `256`, expected u8 at line 1 column 28",
         "invalid value: integer `256`, expected u8"},
        {R"({"label": "A", "weight": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 27",
         "invalid value: integer `-1`, expected u8"},
        {R"({"label": "A", "weight": 12.0})",
         "invalid type: floating point `12.0`, expected u8 at line 1 column 29",
         "invalid type: floating point `12.0`, expected u8"},
        {R"({"label": "A", "weight": 1, "tags": "x"})",
         R"(invalid type: string "x", expected a sequence at line 1 column 39)",
         R"(invalid type: string "x", expected a sequence)"},
        {R"({"label": "A", "weight": 1, "tags": ["x", [1]]})",
         "invalid type: sequence, expected a string at line 1 column 42",
         "invalid type: sequence, expected a string"},
        {R"({"label": "A", "weight": 1, "bold": 1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 37",
         "invalid type: integer `1`, expected a boolean"},
        {R"("A")", R"(invalid type: string "A", expected struct Pin at line 1 column 3)",
         R"(invalid type: string "A", expected struct Pin)"},
        // Enumerations.
        {R"({"label": "A", "weight": 1, "size": "Large"})",
         "unknown variant `Large`, expected `small` or `large` at line 1 column 43",
         "unknown variant `Large`, expected `small` or `large`"},
        {R"({"label": "A", "weight": 1, "size": {"large": null}})",
         R"({"label":"A","weight":1,"tags":[],"size":"large"})", ""},
        {R"({"label": "A", "weight": 1, "size": {"large": {}}})",
         "invalid type: map, expected unit at line 1 column 46",
         R"({"label":"A","weight":1,"tags":[],"size":"large"})"},
        {R"({"label": "A", "weight": 1, "size": {"large": true}})",
         "invalid type: boolean `true`, expected unit at line 1 column 50",
         "invalid type: boolean `true`, expected unit"},
        {R"({"label": "A", "weight": 1, "size": {}})", "expected value at line 1 column 38",
         "invalid value: map, expected map with a single key"},
        {R"({"label": "A", "weight": 1, "size": {"large": null, "small": null}})",
         "expected value at line 1 column 50", "invalid value: map, expected map with a single key"},
        {R"({"label": "A", "weight": 1, "size": {"Large": null, "small": null}})",
         "unknown variant `Large`, expected `small` or `large` at line 1 column 44",
         "invalid value: map, expected map with a single key"},
        {R"({"label": "A", "weight": 1, "size": {"large": 1, "small": null}})",
         "invalid type: integer `1`, expected unit at line 1 column 47",
         "invalid value: map, expected map with a single key"},
        {R"({"label": "A", "weight": 1, "size": 1})", "expected value at line 1 column 37",
         "invalid type: integer `1`, expected string or map"},
        // Array form.
        {R"(["A", 2])", R"({"label":"A","weight":2,"tags":[],"size":"small"})", ""},
        {R"(["A"])", "invalid length 1, expected struct Pin with 6 elements at line 1 column 5",
         "invalid length 1, expected struct Pin with 6 elements"},
        {R"(["A", 2, null, [], false, "small", 7])", "trailing characters at line 1 column 36",
         "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_file_form<Pin>(c.text), c.file) << c.text;
        // An empty editor entry stands for the file's result, which suits rows whose outcome has
        // no position in it.
        EXPECT_EQ(read_editor_form<Pin>(c.text), c.editor.empty() ? c.file : c.editor) << c.text;
    }
}

TEST(Record, IndexMaps) {
    // A repeated index isn't an error in either form: the second "2" replaces the first, so "w" is
    // kept and "y" is lost. The key is checked before its value, so "-1" is refused for the key
    // although null would be refused as well. Once the key is good, as with "1", the same null is
    // reported as a wrong Pin.
    const Case cases[] = {
        {R"({"name": "b", "pins": {"10": ["x", 1], "2": ["y", 2], "9": ["z", 3], "2": ["w", 4]}})",
         R"({"name":"b","pins":{"2":{"label":"w","weight":4,"tags":[],"size":"small"},)"
         R"("9":{"label":"z","weight":3,"tags":[],"size":"small"},)"
         R"("10":{"label":"x","weight":1,"tags":[],"size":"small"}}})",
         ""},
        {R"({"name": "b", "pins": {"03": null}})", "invalid number at line 1 column 26", "invalid number"},
        {R"({"name": "b", "pins": {" 3": null}})",
         "invalid value: expected key to be a number in quotes at line 1 column 24",
         "invalid value: expected key to be a number in quotes"},
        {R"({"name": "b", "pins": {"3 ": null}})", "expected `\"` at line 1 column 26",
         "invalid value: expected key to be a number in quotes"},
        // In the file the number must stand between the quotes as written; the editor's
        // names arrive unescaped.
        {R"({"name": "b", "pins": {"\u0031": ["x", 1]}})",
         "invalid value: expected key to be a number in quotes at line 1 column 24",
         R"({"name":"b","pins":{"1":{"label":"x","weight":1,"tags":[],"size":"small"}}})"},
        {R"({"name": "b", "pins": {"1\u0030": ["x", 1]}})", "expected `\"` at line 1 column 26",
         R"({"name":"b","pins":{"10":{"label":"x","weight":1,"tags":[],"size":"small"}}})"},
        {R"({"name": "b", "pins": {"1.\u0035": ["x", 1]}})", "invalid number at line 1 column 27",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"name": "b", "pins": {"-1": null}})",
         "invalid value: integer `-1`, expected usize at line 1 column 26",
         "invalid value: integer `-1`, expected usize"},
        {R"({"name": "b", "pins": {"1.5": null}})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 27",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"name": "b", "pins": {"1": null}})",
         "invalid type: null, expected struct Pin at line 1 column 32",
         "invalid type: null, expected struct Pin"},
        {R"({"name": "b", "pins": []})", "invalid type: sequence, expected a map at line 1 column 22",
         "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_file_form<Board>(c.text), c.file) << c.text;
        EXPECT_EQ(read_editor_form<Board>(c.text), c.editor.empty() ? c.file : c.editor) << c.text;
    }
}

TEST(Record, TaggedRecords) {
    // In an object the tag may stand anywhere, while in an array it must come first, and lengths
    // are counted without it: ["go"] has length 0. Writing puts "kind" first again. The outermost
    // tag must be a name, so 0 is refused there, while inside "moves" the numbers 0 and 1 select
    // go and stop. A number beyond the names, such as 3, is reported with the valid range.
    const Case cases[] = {
        {R"({"steps": 3, "kind": "go", "x": 1})", R"({"kind":"go","steps":3})", ""},
        {R"(["go", 3, "large"])", R"({"kind":"go","steps":3,"size":"large"})", ""},
        {R"({"kind": "stop", "steps": "ignored"})", R"({"kind":"stop"})", ""},
        {R"(["stop", 1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11",
         "invalid length 1, expected 0 elements in sequence"},
        {R"(["go"])", "invalid length 0, expected struct variant Move::Go with 2 elements at line 1 column 6",
         "invalid length 0, expected struct variant Move::Go with 2 elements"},
        {R"(["go", 1, "small", 2])", "invalid length 3, expected 2 elements in sequence at line 1 column 21",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind": "go", "steps": 1, "kind": "go"})", "duplicate field `kind` at line 1 column 33",
         R"({"kind":"go","steps":1})"},
        {R"({"steps": 1})", "missing field `kind` at line 1 column 12", "missing field `kind`"},
        {R"([])", "missing field `kind` at line 1 column 2", "missing field `kind`"},
        {R"({"kind": "Go"})",
         "unknown variant `Go`, expected one of `go`, `stop`, `chain` at line 1 column 13",
         "unknown variant `Go`, expected one of `go`, `stop`, `chain`"},
        {R"({"kind": 0, "steps": 1})",
         "invalid type: integer `0`, expected variant identifier at line 1 column 10",
         "invalid type: integer `0`, expected variant identifier"},
        {R"(null)", "invalid type: null, expected internally tagged enum Move at line 1 column 4",
         "invalid type: null, expected internally tagged enum Move"},
        // Errors inside the variant point past the whole tagged object.
        {R"({"kind": "go", "steps": 1.5, "x": 1})",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 36",
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"kind": "go", "steps": 1, "size": 1})",
         "invalid type: integer `1`, expected string or map at line 1 column 37",
         "invalid type: integer `1`, expected string or map"},
        // Nested tagged records are buffered: their tag may also be the variant's number.
        {R"({"kind": "chain", "moves": [[0, 5], {"kind": 1}, ["chain", []]]})",
         R"({"kind":"chain","moves":[{"kind":"go","steps":5},{"kind":"stop"},{"kind":"chain","moves":[]}]})",
         ""},
        {R"({"kind": "chain", "moves": [{"kind": 3}]})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 41",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"kind": "chain", "moves": [5]})",
         "invalid type: integer `5`, expected internally tagged enum Move at line 1 column 31",
         "invalid type: integer `5`, expected internally tagged enum Move"},
        {R"({"kind": "chain", "moves": [{"kind": "chain", "moves": [{}]}]})",
         "missing field `kind` at line 1 column 62", "missing field `kind`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_file_form<Move>(c.text), c.file) << c.text;
        EXPECT_EQ(read_editor_form<Move>(c.text), c.editor.empty() ? c.file : c.editor) << c.text;
    }
}

// A member that is given replaces its start value whole, read in one pass as held: a list
// or map is not added to, a record's absent members take the record's own defaults.
TEST(Record, GivenMembersReplaceTheirStartValues) {
    using example::Shelf;
    // The texts give each member alone, then all three in array form, then none. "go" appears both
    // as an object and as an array, each without its size.
    const std::string texts[] = {R"({"tags":["a"]})", R"({"moves":{"2":{"steps":2}}})", R"({"go":{"steps":1}})",
                                 R"({"go":[1]})", R"([["a"],{},[5]])", "{}"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The streamed reader has to give a value by itself for each text, so a result that only
        // the held reader can reach doesn't pass.
        ASSERT_TRUE(read_text_streamed<Shelf>(text).has_value());
        const auto held = read_text_held<Shelf>(text);
        ASSERT_TRUE(held) << held.error();
        // Compares the two results whole, so the Shelf read from the text must equal the held one
        // in each member.
        EXPECT_EQ(read_text<Shelf>(text), held);
    }
    // An empty list and an empty map count as given, so they clear the start values instead of
    // leaving them in place.
    const auto given = read_text<Shelf>(R"({"tags":[],"moves":{},"go":{"steps":1}})");
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->tags.empty());
    EXPECT_TRUE(given->moves.empty());
    // The start value of go has a large size. Small shows that the absent member came from the
    // defaults of Go and not from the Shelf. The parentheses keep the macro from splitting the
    // braces at the comma.
    EXPECT_EQ(given->go, (example::Go{1, example::Size::Small}));
}

TEST(Record, NestingLimitRunsThroughBufferedMembers) {
    // Each chain adds two levels (its object and its "moves" array); the outermost value is
    // the first level. 63 chains and a stop make 127 levels, a 64th chain the 128th.
    const auto nest = [](const std::string& innermost) {
        std::string text;
        // Opens 63 chains, each as the single element of the one before, and leaves them open for
        // the innermost text. The second loop closes them from the inside out, the array before
        // its object.
        for (int i = 0; i < 63; ++i) text += R"({"kind": "chain", "moves": [)";
        text += innermost;
        for (int i = 0; i < 63; ++i) text += "]}";
        return text;
    };
    auto deepest = read_text<Move>(nest(R"({"kind": "stop"})"));
    ASSERT_TRUE(deepest) << deepest.error();
    // Walks down the nested lists without copying; the pointer stays valid because deepest owns
    // the whole tree. std::get and at both throw if a level isn't a chain or has no element, so a
    // wrong shape can't pass unnoticed.
    const Move* m = &*deepest;
    for (int i = 0; i < 63; ++i) m = &std::get<example::Chain>(*m).moves.at(0);
    EXPECT_TRUE(std::holds_alternative<example::Stop>(*m));

    // The innermost chain's object is level 127 and still allowed; its empty array is level 128.
    // That array is the only "[]" in the text, so find gives its offset, and adding one turns the
    // offset into a column.
    const std::string over = nest(R"({"kind": "chain", "moves": []})");
    EXPECT_EQ(read_file_form<Move>(over),
              "recursion limit exceeded at line 1 column " + std::to_string(over.find("[]") + 1));
}

// A file is met in the order of its text: of a record error and a syntax error, the one
// that comes first is reported, with its own position.
TEST(Record, FirstFaultInTheTextWins) {
    struct Fault {
        std::string text;
        // A plain function pointer lets cases for three different record types share one table.
        // Only the file reader is used, because the editor's route parses the whole text first and
        // would report the syntax error in either order.
        std::string (*read)(std::string_view);
        std::string error;
    };
    const auto pin = &read_file_form<Pin>;
    const auto board = &read_file_form<Board>;
    const auto move = &read_file_form<Move>;
    const Fault cases[] = {
        // A record error before the syntax error wins.
        {"{\"label\": 5,\n \"weight\": 1,\n}", pin,
         "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"label": "A", "weight": 1, "tags": ["a", 2,)", pin,
         "invalid type: integer `2`, expected a string at line 1 column 43"},
        {R"({"label": "A", "weight": 1, "size": {"Large": nul)", pin,
         "unknown variant `Large`, expected `small` or `large` at line 1 column 44"},
        {R"({"label": "A", "weight": 1, "size": {"large": true)", pin,
         "invalid type: boolean `true`, expected unit at line 1 column 50"},
        {R"({"label": "A", "label": tru})", pin, "duplicate field `label` at line 1 column 22"},
        {R"({"label": "A", "weight": 1, "size": {"large": null, "x": tr)", pin,
         "expected value at line 1 column 50"},
        // A comma after the one member is faulted there, with or without a member after it.
        {R"({"label": "A", "weight": 1, "size": {"large": null,}})", pin,
         "expected value at line 1 column 50"},
        {R"({"label": "A", "weight": 1, "size": {"large": null, )", pin,
         "expected value at line 1 column 50"},
        {R"(["A", 2, null, [], false, "small", 7, [)", pin, "trailing characters at line 1 column 36"},
        {R"(["A", 2, null, [], false, "small", tru)", pin, "trailing characters at line 1 column 36"},
        {R"({"name": "b", "pins": {"x": [)", board,
         "invalid value: expected key to be a number in quotes at line 1 column 24"},
        {R"({"name": "b", "pins": {"1": ["y", 1], "-2": nul)", board,
         "invalid value: integer `-2`, expected usize at line 1 column 41"},
        {R"({"name": "b", "pins": {"1": ["y", -1], "2": )", board,
         "invalid value: integer `-1`, expected u8 at line 1 column 36"},
        // Trailing characters come after the whole value: any error inside it wins.
        {R"({"label": 5, "weight": 1} x)", pin,
         "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"("A" x)", pin, R"(invalid type: string "A", expected struct Pin at line 1 column 3)"},
        {R"({"label": "A", "weight": 1} x)", pin, "trailing characters at line 1 column 29"},
        // A syntax error before the record error wins; so does one where the record would
        // need more than its complete members (a missing member, a short array).
        {R"({"tags": ["a",], "label": 5})", pin, "trailing comma at line 1 column 15"},
        {R"({"label": "A", "other": {"x": [1,}, "weight": "heavy"})", pin,
         "expected value at line 1 column 34"},
        {R"({"label": "A", "weight": 1 "bold": 3})", pin, "expected `,` or `}` at line 1 column 28"},
        {R"({"label": "A")", pin, "EOF while parsing an object at line 1 column 13"},
        {R"(["A")", pin, "EOF while parsing a list at line 1 column 4"},
        {R"({"label": "A", "weight": 1, "size": {"large": null)", pin,
         "EOF while parsing an object at line 1 column 50"},
        {R"({"name": "b", "pins": {"1": ["y", 1], "2": )", board,
         "EOF while parsing a value at line 1 column 43"},
        // A tagged record read from the text meets its tag on the way; the rest of it is
        // buffered, so nothing in the rest is looked at before the syntax error.
        {R"({"kind": "Go", "steps": [)", move,
         "unknown variant `Go`, expected one of `go`, `stop`, `chain` at line 1 column 13"},
        {R"({"kind": "go", "kind": tr)", move, "duplicate field `kind` at line 1 column 21"},
        {R"({"kind": [1, )", move, "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"({"kind": "go", "steps": 1.5, "x": [1,]})", move, "trailing comma at line 1 column 38"},
        {R"({"steps": 1, "x": {)", move, "EOF while parsing an object at line 1 column 19"},
        {R"(["go", 1, )", move, "EOF while parsing a value at line 1 column 10"},
        {R"({"kind": "chain", "moves": [{"kind": "Bad"}, {"kind": 9}, [)", move,
         "EOF while parsing a list at line 1 column 59"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(Record, PrettyAndCompactWriting) {
    Board board{"b", {}};
    // The values show which defaults are written: weight is 0 but required, so it appears, while
    // the absent note is left out. The size is written whether or not it is the default.
    board.pins[1] = Pin{"A", 0, std::nullopt, {"t"}, true, example::Size::Large};
    EXPECT_EQ(to_pretty_text(board),
              "{\n"
              "  \"name\": \"b\",\n"
              "  \"pins\": {\n"
              "    \"1\": {\n"
              "      \"label\": \"A\",\n"
              "      \"weight\": 0,\n"
              "      \"tags\": [\n"
              "        \"t\"\n"
              "      ],\n"
              "      \"bold\": true,\n"
              "      \"size\": \"large\"\n"
              "    }\n"
              "  }\n"
              "}");
    // An empty map is written as {} and not left out, because pins has no Emit::UnlessDefault.
    EXPECT_EQ(to_compact_text(Board{"e", {}}), R"({"name":"e","pins":{}})");
    // Reading the pretty text back must give an equal board. The note that was left out returns as
    // an empty optional, so nothing is lost by omitting it.
    auto back = read_text<Board>(to_pretty_text(board));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, board);
}

}  // namespace
}  // namespace corvanel::json
