#include "json/value.h"

#include <fmt/format.h>

#include "json/numbers.h"

namespace corvanel::json {

// The variant compares kinds first and then contents, so an unsigned 5 and a float 5.0 differ.
// Arrays and objects compare in order, so the same members in another order are unequal. The
// incomplete mark is not compared, and a NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
}

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) {
    return c >= lo && c <= hi;
}

bool prints(char32_t c) {
    if (c < 0x20 || in(c, 0x7f, 0x9f)) return false;  // controls
    if (c == 0xa0 || c == 0x1680 || in(c, 0x2000, 0x200a) || c == 0x202f || c == 0x205f || c == 0x3000 ||
        c == 0x2028 || c == 0x2029) {
        return false;  // separators
    }
    if (c == 0xad || in(c, 0x600, 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e ||
        in(c, 0x200b, 0x200f) || in(c, 0x202a, 0x202e) || in(c, 0x2060, 0x206f) || c == 0xfeff ||
        in(c, 0xfff9, 0xfffb) || in(c, 0xfffe, 0xffff)) {
        return false;  // format
    }
    if (in(c, 0xe000, 0xf8ff) || c >= 0xf0000) return false;  // private use
    // Shown raw, a combining mark would be drawn onto the character before it, even onto the
    // opening quote.
    if (in(c, 0x300, 0x36f) || in(c, 0x1ab0, 0x1aff) || in(c, 0x1dc0, 0x1dff) || in(c, 0x20d0, 0x20ff) ||
        in(c, 0xfe00, 0xfe0f) || in(c, 0xfe20, 0xfe2f)) {
        return false;  // combining
    }
    return true;
}

// Decodes the UTF-8 sequence at `i` (texts in values are always well formed).
char32_t decode(std::string_view s, std::size_t& i) {
    // Goes through unsigned char first: where char is signed, a byte such as 0xC3 would otherwise
    // become a huge char32_t.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    const char32_t c = b(i);
    if (c < 0x80 || i + 1 >= s.size()) {
        ++i;
        return c;
    }
    if (c < 0xe0) {
        // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
        const char32_t r = ((c & 0x1f) << 6) | (b(i + 1) & 0x3f);
        i += 2;
        return r;
    }
    if (c < 0xf0 && i + 2 < s.size()) {
        const char32_t r = ((c & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
        i += 3;
        return r;
    }
    if (i + 3 < s.size()) {
        const char32_t r =
            ((c & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
        i += 4;
        return r;
    }
    // A longer sequence cut off by the end gives its lead byte as the character; `i` still
    // advances, so the caller's loop ends.
    ++i;
    return c;
}

}  // namespace

std::string quote_for_message(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = decode(text, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (prints(c)) {
                    // Copies the source bytes from `start` up to where decode stopped, so nothing
                    // has to be encoded again.
                    out.append(text.substr(start, i - start));
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
    }
    out += '"';
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return fmt::format("boolean `{}`", v.as_bool());
        case Value::Kind::U64:
            return fmt::format("integer `{}`", v.as_u64());
        case Value::Kind::I64:
            return fmt::format("integer `{}`", v.as_i64());
        case Value::Kind::F64:
            return fmt::format("floating point `{}`", format_f64(v.as_f64()));
        case Value::Kind::String:
            return "string " + quote_for_message(v.as_string());
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return {};
}

}  // namespace corvanel::json
