#pragma once

#include <cstddef>
#include <string_view>

namespace corvanel::json {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// bytes there are not UTF-8: a stray continuation byte, an overlong form, an encoded
// surrogate, a cut-off sequence or a code point above U+10FFFF. `s` must not be empty.
std::size_t utf8_sequence_length(std::string_view s);

}  // namespace corvanel::json
