#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::json {

class Value;

// The six texts with which every record reader refuses what it reads.
std::string missing_member(std::string_view name);   // "missing field `name`"
std::string repeated_member(std::string_view name);  // "duplicate field `name`"
// "unknown variant `given`, expected ..." with one name, two names ("`a` or `b`") or
// "one of `a`, `b`, `c`".
std::string unlisted_name(std::string_view given, std::span<const std::string_view> names);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);

// "struct Profile with 6 elements", "struct variant Action::Wait with 1 element".
std::string with_elements(std::string_view record, std::size_t count);
// "3 elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

}  // namespace corvanel::json
