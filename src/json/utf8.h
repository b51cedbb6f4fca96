#pragma once

// Checks on UTF-8 text: JSON text, file names and paths are all UTF-8 in this program.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::json {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when `s` is
// empty or doesn't start with one (overlong forms and surrogates are not well formed).
std::size_t utf8_sequence_length(std::string_view s);

// True when all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every byte that isn't part of a well-formed sequence shown as U+FFFD, for
// showing bytes that should be text (such as a file name) to the user.
std::string lossy_utf8(std::string_view s);

}  // namespace corvanel::json
