#pragma once
// Small text helpers shared by the theme code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii_text.h"

namespace corvanel::icons {

// The text with Unicode white space removed at both ends. The text is UTF-8; bytes that are
// not valid UTF-8 are never removed.
std::string_view trim_white_space(std::string_view text) noexcept;

// Equal under ASCII case folding; every other byte must match exactly.
using base::equal_ascii_no_case;

// Red, green and blue of a text that is exactly "#" and six hexadecimal digits (either case);
// none for anything else, white space included.
std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text) noexcept;

}  // namespace corvanel::icons
