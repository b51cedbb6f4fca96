#pragma once

// Reading other programs' JSON files: a whole file parsed as it stands, within a bound on
// the memory its parsed form takes, and members looked up by name where any member may be
// missing or of another kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/ascii_text.h"
#include "json/value.h"

namespace corvanel::import {

// The largest manifest that is read; a bigger one counts as unreadable.
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// The most memory a manifest's parsed form may take, as json::ValueCost estimates it: many
// times what any Stream Deck page needs, yet a file of the largest size read, made of
// nothing but tiny values, would cost several times as much.
inline constexpr std::size_t kMaxManifestCost = 192u << 20;

// Why another program's JSON file wasn't read.
enum class ForeignJsonFault {
    Unreadable,  // missing, not a regular file, too long, or not JSON
    TooCostly,   // its parsed form would take more than kMaxManifestCost
};

// The parsed JSON of another program's file text (a leading UTF-8 byte-order mark
// skipped).
tl::expected<json::Value, ForeignJsonFault> parse_foreign_json(std::string_view text);

// The parsed JSON of a regular file (a leading UTF-8 byte-order mark skipped).
tl::expected<json::Value, ForeignJsonFault> read_json_file(const std::filesystem::path& file);

// The text of the outermost object's first "Name" member (none when it has none, it isn't
// text or the value isn't an object), read without keeping the parsed form: the same
// verdict as parse_foreign_json on the same text, at the cost of a pass over it.
tl::expected<std::optional<std::string>, ForeignJsonFault> foreign_json_name(std::string_view text);
tl::expected<std::optional<std::string>, ForeignJsonFault> read_json_file_name(const std::filesystem::path& file);

// The first member called `name` of an object; null when `v` isn't an object or has none.
const json::Value* member(const json::Value* v, std::string_view name);
// The member's text when it is a JSON string.
std::optional<std::string_view> text_member(const json::Value* v, std::string_view name);
// True when the member is the JSON value true.
bool is_true(const json::Value* v, std::string_view name);
// A number without fraction or sign that fits 64 bits.
std::optional<std::uint64_t> non_negative(const json::Value* v);

// White space trimmed from both ends, and ASCII lower case.
inline std::string_view trim(std::string_view text) { return base::trim_ascii_space(text); }
using base::ascii_lower;

}  // namespace corvanel::import
