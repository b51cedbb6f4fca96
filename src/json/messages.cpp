/*
 * Builds the sentences with which record readers refuse a JSON value. Each function only formats
 * its arguments and returns the text; reporting it is left to the caller.
 */
#include "json/messages.h"

#include <fmt/format.h>

#include "json/value.h"

namespace corvanel::json {

std::string missing_member(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

std::string repeated_member(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}

std::string unlisted_name(std::string_view given, std::span<const std::string_view> names) {
    std::string list;
    if (names.empty()) {
        list = "there are no variants";
    } else if (names.size() == 1) {
        list = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        list = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The comma goes before each name but the first, so the list doesn't end in one.
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", given, list);
}

// Needs the full `Value` from "json/value.h" for `describe`, as the header only declares the
// class.
std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Differs from `invalid_type` only in its opening words, so the caller decides which of the two
// applies.
std::string invalid_value(const Value& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}

// Only a count of 1 is singular; 0 gives "0 elements".
std::string with_elements(std::string_view record, std::size_t count) {
    return fmt::format("{} with {} element{}", record, count, count == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t count) {
    return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

}  // namespace corvanel::json
