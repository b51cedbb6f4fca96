#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::json {

// One JSON value held in memory, as the reader found it. Numbers keep their class: an
// integer without a sign is unsigned 64-bit, a negative integer signed 64-bit, anything
// with a fraction, an exponent or outside both ranges a 64-bit float. An object keeps its
// members in the order given, a name given twice staying twice.
//
// A value read from text also remembers where it stood (byte offsets of its first byte and
// just past its last), so that record readers can place their errors in the text.
class Value {
public:
    enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };

    struct Member;
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Defined below Member: a constructor's body must be able to destroy an object's
    // members, which needs Member complete (clang checks this where the body stands).
    Value() = default;
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::uint64_t u);
    Value(std::int64_t i);
    Value(double f);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_container() const { return is_array() || is_object(); }

    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_f64() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Byte offsets in the text the value was read from; both 0 for a value made in code.
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    void set_span(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
    }

    // An array or object the text broke off inside: it holds the elements or members that
    // were complete before the syntax error, in order. Only a partial read makes these.
    bool incomplete() const { return incomplete_; }
    void mark_incomplete() { incomplete_ = true; }

    // Equal kinds and contents; where a value stood in its text does not count.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool incomplete_ = false;
};

struct Value::Member {
    std::string name;
    Value value;
    // Offset of the opening quote of the name and just past its closing quote.
    std::size_t name_begin = 0;
    std::size_t name_end = 0;
    // How many leading bytes of the name stand in the text as written, before its first
    // escape; npos when the name holds no escape.
    std::size_t name_plain = std::string::npos;

    friend bool operator==(const Member& a, const Member& b) {
        return a.name == b.name && a.value == b.value;
    }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(std::int64_t i) : data_(i) {}
inline Value::Value(double f) : data_(f) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// The words the reader's error texts use for a value: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "null", "sequence", "map".
std::string describe(const Value& v);

// `text` between double quotes as diagnostics show it: quote and backslash escaped, NUL, tab,
// line feed and carriage return as \0 \t \n \r, and characters that don't print (controls,
// format characters, separators other than the space, private use, combining marks) as
// \u{hex}.
std::string quote_for_message(std::string_view text);

}  // namespace corvanel::json
