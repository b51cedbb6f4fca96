#pragma once

// Reading other programs' JSON files: a whole file parsed as it stands, and members looked
// up by name where any member may be missing or of another kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii_text.h"
#include "json/value.h"

namespace corvanel::import {

// The largest manifest that is read; a bigger one counts as unreadable.
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// The parsed JSON of another program's file text (a leading UTF-8 byte-order mark
// skipped), or none when it isn't JSON.
std::optional<json::Value> parse_foreign_json(std::string_view text);

// The parsed JSON of a regular file (a leading UTF-8 byte-order mark skipped), or none
// when it can't be read or isn't JSON.
std::optional<json::Value> read_json_file(const std::filesystem::path& file);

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
