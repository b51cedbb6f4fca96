#include "import/foreign_json.h"

#include "json/reader.h"
#include "platform/read_file.h"

namespace corvanel::import {

std::optional<json::Value> parse_foreign_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<json::Value> read_json_file(const std::filesystem::path& file) {
    auto bytes = platform::read_regular_file_bytes(file, kMaxManifestBytes);
    if (!bytes) return std::nullopt;
    return parse_foreign_json(*bytes);
}

const json::Value* member(const json::Value* v, std::string_view name) {
    if (v == nullptr || !v->is_object()) return nullptr;
    for (const auto& m : v->as_object()) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

std::optional<std::string_view> text_member(const json::Value* v, std::string_view name) {
    const json::Value* m = member(v, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string_view(m->as_string());
}

bool is_true(const json::Value* v, std::string_view name) {
    const json::Value* m = member(v, name);
    return m != nullptr && m->is_bool() && m->as_bool();
}

std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (v == nullptr || v->kind() != json::Value::Kind::U64) return std::nullopt;
    return v->as_u64();
}


}  // namespace corvanel::import
