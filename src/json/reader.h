#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/cost_gate.h"
#include "json/value.h"

namespace corvanel::json {

// Where reading stopped: a message and the byte offset it belongs to.
struct Error {
    std::string message;
    std::size_t offset = 0;
};

// Line (from 1) and column (bytes between the start of that line and the offset).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

// "{message} at line {} column {}".
std::string with_position(std::string_view text, const Error& error);

// A pull reader over UTF-8 JSON text: each call to next() reads one event. It allows 127
// levels of nested arrays and objects, refuses a byte-order mark, and after the outermost
// value accepts nothing but whitespace.
class Reader {
public:
    enum class Event { BeginObject, Name, EndObject, BeginArray, EndArray, Scalar, End };

    explicit Reader(std::string_view text) : text_(text) {}

    tl::expected<Event, Error> next();

    // After a Name event: the member name, escapes resolved. After a Scalar: the value.
    const std::string& name() const { return name_; }
    const Value& scalar() const { return scalar_; }
    // Offsets of the last event's token: its first byte and just past its last.
    std::size_t token_begin() const { return token_begin_; }
    std::size_t token_end() const { return index_; }

    std::string_view text() const { return text_; }

    // Whether the last call of next() got past a comma between items before it failed.
    bool after_comma() const { return after_comma_; }

private:
    enum class State { Start, AfterName, InContainer, Done, Finished };
    struct Frame {
        bool object;
        bool first = true;
    };

    int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
    void skip_whitespace();
    Error error_here(std::string message) const { return {std::move(message), index_}; }
    Error error_peek(std::string message) const {
        return {std::move(message), std::min(index_ + 1, text_.size())};
    }

    tl::expected<Event, Error> read_value();
    tl::expected<Event, Error> open(bool object);
    tl::expected<void, Error> read_ident(std::string_view rest);
    tl::expected<void, Error> read_number();
    tl::expected<void, Error> read_string(std::string& out);
    tl::expected<void, Error> read_escape(std::string& out);
    tl::expected<std::uint16_t, Error> read_hex4();

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t token_begin_ = 0;
    State state_ = State::Start;
    std::vector<Frame> frames_;
    int remaining_depth_ = 128;
    bool after_comma_ = false;
    std::string name_;
    Value scalar_;
};

// Reads one whole JSON text into a value (members keep duplicates and their order, every
// value its place in the text).
tl::expected<Value, Error> parse(std::string_view text);

// A text that broke off with a syntax error (or went on after its value), and what was read
// before the error, so that a record reader can meet the text's faults in their order.
struct Partial {
    Error error;
    // The outermost value as far as it was read; absent when no value began. Arrays and
    // objects still open at the error are marked incomplete and keep their complete elements
    // and members. After trailing characters the value is whole.
    std::optional<Value> value;
    // A member name read just before the error whose value never began (or broke off inside
    // a number, string or literal), and where its object begins.
    std::optional<Value::Member> pending_name;
    std::size_t pending_object = 0;
    // Where an array element began that broke off inside a number, string or literal, and
    // where its array begins.
    std::optional<std::size_t> pending_element;
    std::size_t pending_array = 0;
    // Where an object begins that broke off just after a comma between its members.
    std::optional<std::size_t> comma_object;
};

// Reads the rest of the value whose first event `first` the reader has just given: a scalar
// as it stands, an array or object through to its end.
tl::expected<Value, Error> read_value(Reader& reader, Reader::Event first);

// Reads past the rest of the value whose first event `first` the reader has just given.
tl::expected<void, Error> skip_value(Reader& reader, Reader::Event first);

// parse(), keeping what was read when the text is broken.
tl::expected<Value, Partial> parse_partial(std::string_view text);

// The memory the values of a text take once read into a Value, estimated event by event as
// a Reader gives them: an array's element with room for the array's growth, an object's
// member likewise with its name, and every text. Charged to `gate`, which says stop at the
// first value beyond its limits.
class ValueCost {
public:
    explicit ValueCost(CostGate& gate) : gate_(gate) {}
    // The event the reader has just given; false once the gate says stop.
    bool charge(Reader::Event event, const Reader& reader);

private:
    CostGate& gate_;
    std::size_t depth_ = 0;
    bool member_value_ = false;  // the next value lies inside the member just named
};

// parse() for text from someone else: refused, without reading further, at the first value
// that takes the estimated memory of what was read past `max_cost` bytes.
tl::expected<Value, ParseFault> parse_within(std::string_view text, std::size_t max_cost);

// Reads one JSON value as the editor bridge hands it over: a name given twice in one
// object leaves one member, at its first place, holding the last value. Errors carry the
// position suffix.
tl::expected<Value, std::string> parse_merged(std::string_view text);

}  // namespace corvanel::json
