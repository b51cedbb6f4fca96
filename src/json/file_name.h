#pragma once

// Which folder entries are JSON files the program keeps (profiles, deck models).

#include <string_view>

namespace corvanel::json {

// Whether a file name's extension is exactly "json": the text after its last ".", where a
// name whose only "." is its first character has none ("a.b.json" yes; ".json",
// "a.JSON", "a.json.tmp" no).
bool has_json_extension(std::string_view file_name);

}  // namespace corvanel::json
