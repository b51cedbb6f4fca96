#pragma once

// Reads a JSON text as a record through the file path or the editor path and gives back
// either the record's canonical compact form or the error text, so that test tables can
// compare one string.

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"

namespace corvanel::profiles::testing {

inline std::string strip_position(std::string message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

template <class T>
std::string from_file(std::string_view text, bool keep_position = false) {
    auto r = json::read_text<T>(text);
    if (!r) return keep_position ? r.error() : strip_position(r.error());
    return json::to_compact_text(*r);
}

template <class T>
std::string from_editor(std::string_view text) {
    auto v = json::parse_merged(text);
    if (!v) return v.error();
    auto r = json::read_editor<T>(*v);
    if (!r) return r.error();
    return json::to_compact_text(*r);
}

}  // namespace corvanel::profiles::testing
