/*
 * Parses JSON text in two layers. Reader is a state machine over one byte index: next() yields one
 * event at a time and keeps the open containers on an explicit stack. build() recurses over those
 * events to make a Value tree, and the parse functions differ in what they hand back on failure:
 * the error, all that was read before it, or a fault kind under a memory limit. Errors carry byte
 * offsets, turned into line and column only on demand. After the outermost value a caller has to
 * ask for one more event, since that step is what rejects trailing text.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/ascii_text.h"
#include "base/utf8_encode.h"
#include "json/utf8.h"

namespace corvanel::json {

Position position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto head = text.substr(0, offset);
    const auto last_break = head.rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
    return {line, offset - line_start};
}

std::string with_position(std::string_view text, const Error& error) {
    const auto pos = position_of(text, error.offset);
    return fmt::format("{} at line {} column {}", error.message, pos.line, pos.column);
}

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Decimal exponent of the first significant digit of a JSON number text with a fraction or
// exponent, saturated; used to tell overflow from underflow.
long long leading_exponent(std::string_view number) {
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    const auto e_at = number.find_first_of("eE");
    const auto mantissa = number.substr(0, e_at);
    long long exp = 0;
    if (e_at != std::string_view::npos) {
        auto digits = number.substr(e_at + 1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            // The cap keeps an exponent of any length from overflowing the arithmetic.
            exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
        }
        if (negative) exp = -exp;
    }
    const auto point = mantissa.find('.');
    const auto int_len = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    long long position = 0;  // digits seen, counting from the first
    for (char c : mantissa) {
        if (c == '.') continue;
        // "123e5" gives 3 - 1 - 0 + 5 = 7. In "0.005" three zeros are passed first, so it gives 1
        // - 1 - 3 + 0 = -3.
        if (c != '0') return int_len - 1 - position + exp;
        ++position;
    }
    // The lowest value, so that a zero mantissa cannot look like overflow to read_number(),
    // however large its exponent.
    return std::numeric_limits<long long>::min();  // zero
}

}  // namespace

void Reader::skip_whitespace() {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++index_;
    }
}

// The state says what the grammar allows next, and each successful step sets the state for the
// following call. There is no recovery after an error, so callers stop at the first one.
tl::expected<Reader::Event, Error> Reader::next() {
    after_comma_ = false;
    switch (state_) {
        case State::Finished:
            return Event::End;
        case State::Done:
            skip_whitespace();
            if (peek() != -1) return tl::unexpected(error_peek("trailing characters"));
            state_ = State::Finished;
            return Event::End;
        case State::Start:
            return read_value();
        // A name and its value are separate events, so a caller already holds the name when the
        // colon or the value turns out to be broken; build() relies on this to report a pending
        // name.
        case State::AfterName:
            skip_whitespace();
            if (peek() == ':') {
                ++index_;
                return read_value();
            }
            if (peek() == -1) return tl::unexpected(error_peek("EOF while parsing an object"));
            return tl::unexpected(error_peek("expected `:`"));
        case State::InContainer:
            break;
    }

    Frame& frame = frames_.back();
    skip_whitespace();
    const int close = frame.object ? '}' : ']';
    int c = peek();
    if (c == close) {
        token_begin_ = index_;
        ++index_;
        frames_.pop_back();
        ++remaining_depth_;
        state_ = frames_.empty() ? State::Done : State::InContainer;
        return frame.object ? Event::EndObject : Event::EndArray;
    }
    if (c == -1) {
        return tl::unexpected(
            error_peek(frame.object ? "EOF while parsing an object" : "EOF while parsing a list"));
    }
    // A comma counts only after an item. In "[,1]" it falls to the next branch and is then refused
    // as a value, or in an object as a key.
    if (c == ',' && !frame.first) {
        ++index_;
        after_comma_ = true;
        skip_whitespace();
        // `c` has to be read again: the tests below, down to the one for a key's opening quote,
        // would otherwise still see the comma.
        c = peek();
        if (c == close) return tl::unexpected(error_peek("trailing comma"));
        if (c == -1) return tl::unexpected(error_peek("EOF while parsing a value"));
    } else if (frame.first) {
        frame.first = false;
    } else {
        return tl::unexpected(error_peek(frame.object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    if (!frame.object) return read_value();
    if (c != '"') return tl::unexpected(error_peek("key must be a string"));
    // The token runs from the opening quote to just past the closing one; build() depends on that
    // when it cuts the quotes off.
    token_begin_ = index_;
    ++index_;
    // read_string() appends, so the previous name has to go first.
    name_.clear();
    if (auto r = read_string(name_); !r) return tl::unexpected(r.error());
    state_ = State::AfterName;
    return Event::Name;
}

tl::expected<Reader::Event, Error> Reader::read_value() {
    skip_whitespace();
    // Set before anything below can fail, so that after an error it still points at the value that
    // broke off. build() compares it with the end of the previous element.
    token_begin_ = index_;
    const int c = peek();
    tl::expected<void, Error> done;
    switch (c) {
        case -1:
            return tl::unexpected(error_peek("EOF while parsing a value"));
        case '[':
            return open(false);
        case '{':
            return open(true);
        case 'n':
            ++index_;
            done = read_ident("ull");
            scalar_ = Value(nullptr);
            break;
        case 't':
            ++index_;
            done = read_ident("rue");
            scalar_ = Value(true);
            break;
        case 'f':
            ++index_;
            done = read_ident("alse");
            scalar_ = Value(false);
            break;
        case '"': {
            ++index_;
            std::string s;
            done = read_string(s);
            scalar_ = Value(std::move(s));
            break;
        }
        default:
            if (c == '-' || is_digit(c)) {
                done = read_number();
                break;
            }
            return tl::unexpected(error_peek("expected value"));
    }
    // The literal and string cases fill scalar_ even when reading failed, so this test has to come
    // before the value is announced as an event.
    if (!done) return tl::unexpected(done.error());
    scalar_.set_span(token_begin_, index_);
    state_ = frames_.empty() ? State::Done : State::InContainer;
    return Event::Scalar;
}

// The counter starts at 128 and is lowered before the test, so 127 levels open and the next one
// fails. Closing a container gives its level back. This limit also bounds the recursion of build()
// and merge_repeated_names(), which go one call deeper for each level.
tl::expected<Reader::Event, Error> Reader::open(bool object) {
    if (--remaining_depth_ == 0) return tl::unexpected(error_peek("recursion limit exceeded"));
    ++index_;
    frames_.push_back(Frame{object});
    state_ = State::InContainer;
    return object ? Event::BeginObject : Event::BeginArray;
}

tl::expected<void, Error> Reader::read_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a value"));
        // The byte is consumed before it is compared, so the error offset lies just past the
        // mismatch: 4 for "nulx". What follows a complete literal is left to the next event.
        if (text_[index_++] != expected) return tl::unexpected(error_here("expected ident"));
    }
    return {};
}

// Checks the JSON grammar byte by byte first, because std::from_chars alone would accept forms
// such as "01". A text without fraction or exponent becomes an unsigned integer, or a signed one
// when negative; whatever fits neither range becomes a double.
tl::expected<void, Error> Reader::read_number() {
    const std::size_t start = index_;
    const bool negative = peek() == '-';
    if (negative) ++index_;
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a value"));
    const char first = text_[index_++];
    if (first == '0') {
        if (is_digit(peek())) return tl::unexpected(error_peek("invalid number"));
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++index_;
    } else {
        return tl::unexpected(error_here("invalid number"));
    }
    const std::size_t int_end = index_;
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        ++index_;
        if (!is_digit(peek())) {
            return tl::unexpected(error_peek(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
        }
        while (is_digit(peek())) ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[index_++])) return tl::unexpected(error_here("invalid number"));
        while (is_digit(peek())) ++index_;
    }
    const auto number = text_.substr(start, index_ - start);

    if (!is_float) {
        std::uint64_t magnitude = 0;
        // The sign is left out because std::from_chars takes no minus for an unsigned type.
        const auto digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (res.ec == std::errc()) {
            if (!negative) {
                scalar_ = Value(magnitude);
                return {};
            }
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // An integer has no negative zero, so "-0" is kept as a float to preserve its sign.
            if (magnitude == 0) {
                scalar_ = Value(-0.0);
                return {};
            }
            // The magnitude 2^63 is one more than the largest signed value, so it cannot be cast
            // and negated; the minimum is given directly. One further, as in
            // "-9223372036854775809", and the number is read as a float.
            if (magnitude <= min_magnitude) {
                scalar_ = Value(magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude));
                return {};
            }
        }
        // Beyond both integer ranges: read as a float below.
    }
    double value = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    // std::from_chars uses the same code for too large and too small and leaves `value` untouched.
    // "1e400" has leading exponent 400 and is an error; "1e-400" has -400 and becomes a zero with
    // the text's sign.
    if (res.ec == std::errc::result_out_of_range) {
        if (leading_exponent(number) > 0) return tl::unexpected(error_here("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != number.data() + number.size()) {
        return tl::unexpected(error_here("invalid number"));
    }
    scalar_ = Value(value);
    return {};
}

// Starts just past the opening quote and ends just past the closing one, appending the resolved
// text to `out`. Runs of plain ASCII are copied in one piece, and each turn of the loop then deals
// with the single byte that ended the run. On failure `out` keeps what was appended so far.
tl::expected<void, Error> Reader::read_string(std::string& out) {
    while (true) {
        const std::size_t run_start = index_;
        while (index_ < text_.size()) {
            // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed
            // and would pass for control characters.
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++index_;
        }
        out.append(text_.substr(run_start, index_ - run_start));
        if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c == '\\') {
            ++index_;
            if (auto r = read_escape(out); !r) return r;
            continue;
        }
        if (c < 0x20) {
            ++index_;
            return tl::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Bytes outside ASCII are copied unchanged, one whole sequence at a time; a length of 0
        // means that no acceptable sequence starts here.
        const auto len = utf8_sequence_length(text_.substr(index_));
        if (len == 0) return tl::unexpected(error_peek("invalid unicode code point"));
        out.append(text_.substr(index_, len));
        index_ += len;
    }
}

tl::expected<std::uint16_t, Error> Reader::read_hex4() {
    if (index_ + 4 > text_.size()) {
        // Moves to the end so that the error is placed where the text ran out, not at the first
        // digit.
        index_ = text_.size();
        return tl::unexpected(error_here("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = base::ascii_hex_digit(text_[index_++]);
        if (v < 0) return tl::unexpected(error_here("invalid escape"));
        // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xe and
        // ends at 0xe9.
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

// Starts just past the backslash and appends what the escape stands for. Only the `u` form goes on
// below the switch, where one or two groups of four hex digits make up a code point.
tl::expected<void, Error> Reader::read_escape(std::string& out) {
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
        case '"':
            out += '"';
            return {};
        case '\\':
            out += '\\';
            return {};
        case '/':
            out += '/';
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return tl::unexpected(error_here("invalid escape"));
    }
    const auto n1 = read_hex4();
    if (!n1) return tl::unexpected(n1.error());
    if (*n1 >= 0xdc00 && *n1 <= 0xdfff) {
        return tl::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    if (*n1 < 0xd800 || *n1 > 0xdbff) {
        base::append_utf8(out, *n1);
        return {};
    }
    for (char expected : {'\\', 'u'}) {
        if (peek() == -1) return tl::unexpected(error_here("EOF while parsing a string"));
        if (peek() != expected) return tl::unexpected(error_here("unexpected end of hex escape"));
        ++index_;
    }
    const auto n2 = read_hex4();
    if (!n2) return tl::unexpected(n2.error());
    if (*n2 < 0xdc00 || *n2 > 0xdfff) {
        return tl::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    base::append_utf8(out, ((static_cast<std::uint32_t>(*n1 - 0xd800) << 10) | (*n2 - 0xdc00u)) + 0x10000);
    return {};
}

namespace {

// Reads the value that `event` begins into `out`. On a syntax error `out` keeps what was read:
// the arrays and objects still open are marked incomplete with their complete items, and a
// member name whose value never began, or the start of an element that broke off, is left in
// `partial`.
//
// With `cost`, every event is charged to it, and reading stops at the first it refuses.
tl::expected<void, Error> build(Reader& reader, Reader::Event event, Value& out, Partial& partial,
                                ValueCost* cost = nullptr) {
    // Has to run before the next call of reader.next(), since the cost is taken from the reader's
    // current name or scalar.
    const auto charged = [&](Reader::Event e) { return cost == nullptr || cost->charge(e, reader); };
    if (!charged(event)) return tl::unexpected(Error{"too costly", reader.token_begin()});
    if (event == Reader::Event::Scalar) {
        out = reader.scalar();
        return {};
    }
    // Kept now because reading the contents moves the reader's token on.
    const auto begin = reader.token_begin();
    // Each level passes a failure from below through this as well, so on the way out all
    // containers still open get marked and end at the error's offset.
    const auto broken = [&](Error error) -> tl::expected<void, Error> {
        out.set_span(begin, error.offset);
        out.mark_incomplete();
        return tl::unexpected(std::move(error));
    };
    if (event == Reader::Event::BeginArray) {
        out = Value(Value::Array{});
        while (true) {
            auto next = reader.next();
            if (!next) {
                // An element began if the reader got past the previous one (and its comma).
                const auto previous_end = out.as_array().empty() ? begin + 1 : out.as_array().back().end();
                // In "[1, tru" the broken token begins at 4, past the end of the 1 at offset 2, so
                // an element is pending. In "[1 2]" the token is still the 1 itself, so none is.
                if (reader.token_begin() >= previous_end) {
                    partial.pending_element = reader.token_begin();
                    partial.pending_array = begin;
                }
                return broken(std::move(next.error()));
            }
            if (*next == Reader::Event::EndArray) {
                (void)charged(*next);
                break;
            }
            Value item;
            auto read = build(reader, *next, item, partial, cost);
            // Added before the result is checked, so that a nested container that broke off keeps
            // its place in the array with what it holds.
            out.as_array().push_back(std::move(item));
            if (!read) return broken(std::move(read.error()));
        }
    } else {
        out = Value(Value::Object{});
        while (true) {
            auto next = reader.next();
            if (!next) {
                if (reader.after_comma()) partial.comma_object = begin;
                return broken(std::move(next.error()));
            }
            if (*next == Reader::Event::EndObject) {
                (void)charged(*next);
                break;
            }
            if (!charged(*next)) return broken(Error{"too costly", reader.token_begin()});
            // The name and its offsets are taken at once, because the next event overwrites them
            // in the reader.
            Value::Member member{reader.name(), {}, reader.token_begin(), reader.token_end()};
            member.name_plain = reader.text()
                                    .substr(member.name_begin + 1, member.name_end - member.name_begin - 2)
                                    .find('\\');
            auto after_name = reader.next();
            if (!after_name) {
                // No value began, so the name goes to `partial` and the object keeps only members
                // that have one.
                partial.pending_name = std::move(member);
                partial.pending_object = begin;
                return broken(std::move(after_name.error()));
            }
            auto read = build(reader, *after_name, member.value, partial, cost);
            out.as_object().push_back(std::move(member));
            if (!read) return broken(std::move(read.error()));
        }
    }
    // The last event was the closing bracket, so the token's end is also the end of this
    // container.
    out.set_span(begin, reader.token_end());
    return {};
}

// Works from the inside out, building a new member list for each object: {"a":1,"b":2,"a":3}
// becomes {"a":3,"b":2}. The values of a repeated name are merged inside before the last one
// replaces the earlier.
void merge_repeated_names(Value& v) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) merge_repeated_names(item);
        return;
    }
    if (!v.is_object()) return;
    Value::Object merged;
    // Where each name stands in `merged`, so that a wide object costs no more than its size.
    std::unordered_map<std::string, std::size_t> place;
    for (auto& member : v.as_object()) {
        merge_repeated_names(member.value);
        if (auto same = place.find(member.name); same != place.end()) {
            // Only the value is replaced, so the member keeps the name offsets of its first
            // appearance.
            merged[same->second].value = std::move(member.value);
            continue;
        }
        // The name has to be copied into the index before the member is moved away on the next
        // line.
        place.emplace(member.name, merged.size());
        merged.push_back(std::move(member));
    }
    v.as_object() = std::move(merged);
}

}  // namespace

// Stops at the end of this one value and does not ask for the event after it, so the caller can go
// on reading from the same reader.
tl::expected<Value, Error> read_value(Reader& reader, Reader::Event first) {
    Partial unused;
    Value value;
    if (auto read = build(reader, first, value, unused); !read) return tl::unexpected(std::move(read.error()));
    return value;
}

// A scalar is already consumed when its event arrives. For a container, `open` starts at 1 for the
// bracket just read and the loop ends when that bracket is closed. The skipped text still goes
// through next(), so its syntax errors are reported.
tl::expected<void, Error> skip_value(Reader& reader, Reader::Event first) {
    if (first != Reader::Event::BeginArray && first != Reader::Event::BeginObject) return {};
    for (std::size_t open = 1; open > 0;) {
        auto next = reader.next();
        if (!next) return tl::unexpected(std::move(next.error()));
        if (*next == Reader::Event::BeginArray || *next == Reader::Event::BeginObject) ++open;
        if (*next == Reader::Event::EndArray || *next == Reader::Event::EndObject) --open;
    }
    return {};
}

tl::expected<Value, Partial> parse_partial(std::string_view text) {
    Reader reader(text);
    Partial partial;
    auto first = reader.next();
    if (!first) {
        partial.error = std::move(first.error());
        return tl::unexpected(std::move(partial));
    }
    Value value;
    auto read = build(reader, *first, value, partial);
    // The extra event is either the end or an error for trailing characters. Dropping the event
    // itself lets both kinds of failure share the path below, where even a whole value is kept.
    if (read) read = reader.next().map([](Reader::Event) {});
    if (!read) {
        partial.error = std::move(read.error());
        partial.value = std::move(value);
        return tl::unexpected(std::move(partial));
    }
    return value;
}

// Needs every event in reading order, because the depth and the member flag come from the events
// before. A string of 10 bytes inside an array costs 2 * sizeof(Value) + 10.
bool ValueCost::charge(Reader::Event event, const Reader& reader) {
    // Where a value lies: a member's inside its member, charged with the name; an array's
    // element in the array's block, which grows by doubling and so may hold twice its
    // elements; the outermost value on its own.
    const auto place = [&]() -> std::size_t {
        // Reading the flag also clears it, so it covers only the value directly after the name and
        // not what lies inside that value.
        if (std::exchange(member_value_, false)) return 0;
        return depth_ == 0 ? sizeof(Value) : 2 * sizeof(Value);
    };
    switch (event) {
        case Reader::Event::BeginObject:
        case Reader::Event::BeginArray: {
            // Taken before the depth goes up: the container is charged for where it lies itself,
            // not as one of its own elements.
            const std::size_t bytes = place();
            ++depth_;
            return gate_.enter() && gate_.charge(bytes);
        }
        case Reader::Event::EndObject:
        case Reader::Event::EndArray:
            --depth_;
            gate_.leave();
            return true;
        case Reader::Event::Name:
            member_value_ = true;
            // The doubling allows for growth of the member list, and Value::Member already
            // includes the value, which is why place() then adds nothing.
            return gate_.charge(2 * sizeof(Value::Member) + reader.name().size());
        case Reader::Event::Scalar: {
            const std::size_t bytes = place();
            const Value& scalar = reader.scalar();
            return gate_.charge(bytes + (scalar.is_string() ? scalar.as_string().size() : 0));
        }
        case Reader::Event::End:
            break;
    }
    return true;
}

tl::expected<Value, ParseFault> parse_within(std::string_view text, std::size_t max_cost) {
    // The reader's own nesting limit holds; only the cost is counted here.
    CostGate gate(std::numeric_limits<std::size_t>::max(), max_cost);
    ValueCost cost(gate);
    Reader reader(text);
    Partial unused;
    Value value;
    auto first = reader.next();
    if (!first) return tl::unexpected(ParseFault::NotJson);
    auto read = build(reader, *first, value, unused, &cost);
    if (read) read = reader.next().map([](Reader::Event) {});
    // A refusal for cost also comes out of build() as an ordinary error, so the gate has to be
    // asked first; otherwise it would be reported as NotJson.
    if (const auto fault = gate.fault()) return tl::unexpected(*fault);
    if (!read) return tl::unexpected(ParseFault::NotJson);
    return value;
}

tl::expected<Value, Error> parse(std::string_view text) {
    return parse_partial(text).map_error([](Partial&& partial) { return std::move(partial.error); });
}

tl::expected<Value, std::string> parse_merged(std::string_view text) {
    auto value = parse(text);
    if (!value) return tl::unexpected(with_position(text, value.error()));
    merge_repeated_names(*value);
    // `*value` is an lvalue, so without the move the whole tree would be copied into the result.
    return std::move(*value);
}

}  // namespace corvanel::json
