/*
 * Turns finite floats into their shortest round-trip decimal text. std::to_chars supplies the
 * digits in scientific form, and the layout step only moves the point or rewrites the exponent, so
 * no digit is computed or rounded a second time. The public functions differ just in float type
 * and in the exponents they write plainly.
 */
#include "json/numbers.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace corvanel::json {
namespace {

// `scientific` is what std::to_chars gives in scientific form for the shortest round-trip
// digits, such as "-1.5e+13" or "2e+00".
std::string lay_out(std::string_view scientific, int plain_low, int plain_high) {
    std::string out;
    if (!scientific.empty() && scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e_at = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    // std::atoi accepts the leading plus sign that std::to_chars writes, as in "e+13";
    // std::from_chars would reject it.
    const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());

    if (exponent >= plain_low && exponent <= plain_high) {
        if (exponent >= 0) {
            // Digits before the point: "1.25e+01" gives 2 and so "12.5", while "1e+02" gives 3,
            // padded to "100.0".
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            // "1e-06" puts five zeros between the point and its digit: "0.000001".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

template <class F>
std::string format_shortest(F v, int plain_low, int plain_high) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return lay_out(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), plain_low, plain_high);
}

}  // namespace

std::string format_f32(float v) {
    return format_shortest(v, -6, 12);
}

std::string format_f32(float v, int plain_low, int plain_high) {
    return format_shortest(v, plain_low, plain_high);
}

std::string format_f64(double v) {
    return format_shortest(v, -5, 15);
}

}  // namespace corvanel::json
