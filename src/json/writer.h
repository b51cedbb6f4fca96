#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::json {

class Value;

// Writes JSON text. Pretty: every member and element on a line of its own, two spaces per
// level, "{}" and "[]" for empty containers, no line break at the end. Compact: the same
// text with no whitespace outside strings.
class Writer {
public:
    enum class Style { Pretty, Compact };

    explicit Writer(Style style) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's name; its value follows with one of the calls below.
    void name(std::string_view name);

    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    // Shortest digits that read back to the same 32-bit value; not finite: null.
    void f32(float f);
    // Shortest digits that read back to the same 64-bit value; not finite: null.
    void f64(double f);
    void string(std::string_view s);

    Style style() const { return style_; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    Style style_;
    std::string out_;
    std::vector<bool> has_items_;  // per open container: whether it holds anything yet
    bool after_name_ = false;
};

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx, everything else (slash and non-ASCII included) as is,
// except bytes that are not UTF-8, each of which becomes U+FFFD.
void append_quoted(std::string& out, std::string_view s);

void write_value(Writer& w, const Value& v);
std::string to_pretty(const Value& v);
std::string to_compact(const Value& v);

}  // namespace corvanel::json
