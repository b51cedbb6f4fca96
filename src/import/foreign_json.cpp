#include "import/foreign_json.h"

#include <limits>

#include "json/reader.h"
#include "platform/read_file.h"

namespace corvanel::import {

namespace {

std::string_view without_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

ForeignJsonFault fault_of(json::ParseFault fault) {
    return fault == json::ParseFault::TooLarge ? ForeignJsonFault::TooCostly : ForeignJsonFault::Unreadable;
}

}  // namespace

tl::expected<json::Value, ForeignJsonFault> parse_foreign_json(std::string_view text) {
    return json::parse_within(without_bom(text), kMaxManifestCost).map_error(fault_of);
}

tl::expected<json::Value, ForeignJsonFault> read_json_file(const std::filesystem::path& file) {
    auto bytes = platform::read_regular_file_bytes(file, kMaxManifestBytes);
    if (!bytes) return tl::unexpected(ForeignJsonFault::Unreadable);
    return parse_foreign_json(*bytes);
}

tl::expected<std::optional<std::string>, ForeignJsonFault> foreign_json_name(std::string_view text) {
    // The events parse_foreign_json builds its value from, charged the same way, so that
    // both refuse the same texts; only the one member is kept.
    json::CostGate gate(std::numeric_limits<std::size_t>::max(), kMaxManifestCost);
    json::ValueCost cost(gate);
    json::Reader reader(without_bom(text));
    std::optional<std::string> name;
    bool name_seen = false;
    bool name_next = false;
    std::size_t depth = 0;
    for (;;) {
        auto event = reader.next();
        if (!event) return tl::unexpected(ForeignJsonFault::Unreadable);
        if (!cost.charge(*event, reader)) return tl::unexpected(ForeignJsonFault::TooCostly);
        using Event = json::Reader::Event;
        switch (*event) {
            case Event::End:
                return name;
            case Event::BeginObject:
            case Event::BeginArray:
                ++depth;
                break;
            case Event::EndObject:
            case Event::EndArray:
                --depth;
                break;
            case Event::Name:
                if (depth == 1 && !name_seen && reader.name() == "Name") {
                    name_seen = true;
                    name_next = true;
                    continue;
                }
                break;
            case Event::Scalar:
                if (name_next && reader.scalar().is_string()) name = reader.scalar().as_string();
                break;
        }
        name_next = false;
    }
}

tl::expected<std::optional<std::string>, ForeignJsonFault> read_json_file_name(const std::filesystem::path& file) {
    auto bytes = platform::read_regular_file_bytes(file, kMaxManifestBytes);
    if (!bytes) return tl::unexpected(ForeignJsonFault::Unreadable);
    return foreign_json_name(*bytes);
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
