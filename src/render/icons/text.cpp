/*
 * Trims Unicode white space from UTF-8 text and reads "#RRGGBB" colours. Trimming decodes one
 * character at a time from each end and stops at the first that isn't white space or doesn't
 * decode, and its result is a view into the caller's text.
 */
#include "render/icons/text.h"

#include <algorithm>

namespace corvanel::icons {
namespace {

// The zero-width space U+200B lies just past the range that ends at U+200A, so it is kept.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; 0 and len 0 when it isn't one.
char32_t decode(const unsigned char* p, std::size_t avail, std::size_t& len) {
    len = 0;
    if (avail == 0) return 0;
    const unsigned char b = p[0];
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
        len = 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        c = b & 0x07;
    } else {
        return 0;
    }
    // Checking the length first keeps the loop below from reading past the end when a sequence is
    // cut short.
    if (avail < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then
        // 0x3000, the ideographic space.
        c = (c << 6) | (p[i] & 0x3F);
    }
    len = n;
    return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        const char32_t c = decode(bytes + begin, text.size() - begin, len);
        // The length, not the character, signals failure, because a zero byte also decodes to 0
        // but with length 1.
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len = 0;
        const char32_t c = decode(bytes + start, end - start, len);
        // The character must fill all the bytes stepped over. For 20 80 the step back reaches the
        // space, which decodes to one byte of two, so the stray 80 and the space both stay.
        if (len != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text) noexcept {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const int hi = base::ascii_hex_digit(text[1 + 2 * i]);
        const int lo = base::ascii_hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "7D" the digits are 7 and 13, giving 7 * 16 + 13 = 125.
        rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return rgb;
}

}  // namespace corvanel::icons
