/*
 * Tests file names for a JSON extension, and loads a file through the platform reader, handing its
 * bytes on only after they pass as UTF-8.
 */
#include "json/text_file.h"

#include "json/utf8.h"
#include "platform/read_file.h"

namespace corvanel::json {

bool has_json_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // A name ending in "." has an empty extension, as substr may start at the size.
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "json";
}

tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
    auto text = platform::read_regular_file_bytes(path, max_bytes);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!is_valid_utf8(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace corvanel::json
