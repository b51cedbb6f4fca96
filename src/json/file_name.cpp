/*
 * Checks the exact, case-sensitive extension of a bare name, without touching the disk.
 */
#include "json/file_name.h"

namespace corvanel::json {

bool has_json_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "json";
}

}  // namespace corvanel::json
