/*
 * Finds where one well-formed UTF-8 sequence ends; the validity check and the lossy copy both step
 * through text by that length, and a length of 0 marks a bad byte.
 */
#include "json/utf8.h"

namespace corvanel::json {

std::size_t utf8_sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bound is tested before the byte is read, so a sequence cut off by the end counts as
    // malformed.
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    if (s.empty()) return 0;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 could only begin overlong forms.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
        if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xf0 && b(1) < 0x90) return 0;
        // F4 90 80 80 would be 0x110000, past the last code point U+10FFFF.
        if (c == 0xf4 && b(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto len = utf8_sequence_length(s);
        if (len == 0) return false;
        s.remove_prefix(len);
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto len = utf8_sequence_length(s);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skips a single byte, so a cut-off E2 82 gives two marks.
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, len));
            s.remove_prefix(len);
        }
    }
    return out;
}

}  // namespace corvanel::json
