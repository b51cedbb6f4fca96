#include "json/value.h"

#include <fmt/format.h>

#include "json/numbers.h"

namespace corvanel::json {

bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
}

namespace {

// Quotes a text the way error messages show it: quote and backslash escaped, tab, line
// feed, carriage return and NUL by their short escapes, other unprintable characters as
// \u{hex}.
std::string quote_for_message(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xc2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                    // C1 control characters, U+0080 to U+009F.
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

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
