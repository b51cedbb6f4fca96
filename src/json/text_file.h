#pragma once

// Reading a JSON file the program keeps (profiles, deck models) as UTF-8 text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::json {

// Whether a file name's extension is exactly "json": the text after its last ".", where a
// name whose only "." is its first character has none ("a.b.json" yes; ".json",
// "a.JSON", "a.json.tmp" no).
bool has_json_extension(std::string_view file_name);

// The whole file as UTF-8 text, or the bare reason it can't be had: the system's error
// text, "Not a regular file" for a FIFO or device (never waited on), "File too large"
// above `max_bytes`, or "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

}  // namespace corvanel::json
