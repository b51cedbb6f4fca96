/*
 * Builds JSON text in one string as calls arrive. Values, names and opening brackets first pass
 * through before_value, which decides from has_items_ and after_name_ whether a comma, a line
 * break and an indent are due. write_value makes the same calls while walking a Value tree, and
 * to_pretty and to_compact run it on a Writer of their own. The caller keeps the order: begins and
 * ends pair up, and inside an object a name comes before each value.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include <cmath>

#include "json/numbers.h"
#include "json/utf8.h"
#include "json/value.h"

namespace corvanel::json {

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Bytes that are not UTF-8 would make text that no JSON reader takes back: each is
    // written as U+FFFD.
    std::string repaired;
    if (!is_valid_utf8(s)) {
        repaired = lossy_utf8(s);
        // `s` now views `repaired`, which is why that string is declared outside this block.
        s = repaired;
    }
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Writes what must stand before the next item. A value after a name needs nothing, since the name
// already took the comma and indent, and a top-level value has no container to be separated in.
// For a second element two containers deep, Pretty writes a comma, a line break and 2 * 2 = 4
// spaces.
void Writer::before_value() {
    if (after_name_) {
        after_name_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(2 * has_items_.size(), ' ');
    }
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    // Pushed after before_value, so the comma and indent belong to the enclosing container.
    has_items_.push_back(false);
}

// Needs an open container, as back() on an empty vector is undefined. The entry is popped before
// the indent is measured, which lines the bracket up with the line that opened it.
void Writer::close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && style_ == Style::Pretty) {
        out_ += '\n';
        out_.append(2 * has_items_.size(), ' ');
    }
    out_ += bracket;
}

void Writer::begin_object() {
    open('{');
}
void Writer::end_object() {
    close('}');
}
void Writer::begin_array() {
    open('[');
}
void Writer::end_array() {
    close(']');
}

void Writer::name(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_name_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::i64(std::int64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::f32(float f) {
    before_value();
    // JSON has no spelling for NaN or infinity.
    out_ += std::isfinite(f) ? format_f32(f) : "null";
}

void Writer::f64(double f) {
    before_value();
    out_ += std::isfinite(f) ? format_f64(f) : "null";
}

void Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void write_value(Writer& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            w.null();
            break;
        case Value::Kind::Bool:
            w.boolean(v.as_bool());
            break;
        case Value::Kind::U64:
            w.u64(v.as_u64());
            break;
        case Value::Kind::I64:
            w.i64(v.as_i64());
            break;
        case Value::Kind::F64:
            w.f64(v.as_f64());
            break;
        case Value::Kind::String:
            w.string(v.as_string());
            break;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : v.as_array()) write_value(w, item);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& member : v.as_object()) {
                w.name(member.name);
                write_value(w, member.value);
            }
            w.end_object();
            break;
    }
}

std::string to_pretty(const Value& v) {
    Writer w(Writer::Style::Pretty);
    write_value(w, v);
    return w.take();
}

std::string to_compact(const Value& v) {
    Writer w(Writer::Style::Compact);
    write_value(w, v);
    return w.take();
}

}  // namespace corvanel::json
