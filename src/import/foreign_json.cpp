#include "import/foreign_json.h"

#include <limits>
#include <utility>

#include "json/reader.h"
#include "platform/base/read_file.h"

namespace corvanel::import {

namespace {

std::string_view without_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

ForeignJsonFault fault_of(json::ParseFault fault) {
    return fault == json::ParseFault::TooLarge ? ForeignJsonFault::TooCostly : ForeignJsonFault::Unreadable;
}

// Goes through the events of `text` as json::parse_within builds its value from them, charged
// the same way, handing each to `seen` but keeping nothing: the same verdict as the parse at
// the cost of a pass over the text, which is far less than building what the text holds.
template <typename Seen>
tl::expected<void, ForeignJsonFault> scan(std::string_view text, Seen&& seen) {
    json::CostGate gate(std::numeric_limits<std::size_t>::max(), kMaxManifestCost);
    json::ValueCost cost(gate);
    json::Reader reader(text);
    for (;;) {
        auto event = reader.next();
        if (!event) return tl::unexpected(ForeignJsonFault::Unreadable);
        if (!cost.charge(*event, reader)) return tl::unexpected(ForeignJsonFault::TooCostly);
        if (*event == json::Reader::Event::End) return {};
        seen(*event, reader);
    }
}

}  // namespace

tl::expected<json::Value, ForeignJsonFault> parse_foreign_json(std::string_view text) {
    text = without_bom(text);
    // Only a text that fits is built: one refused costs a pass and no memory.
    if (auto fits = scan(text, [](json::Reader::Event, const json::Reader&) {}); !fits)
        return tl::unexpected(fits.error());
    return json::parse_within(text, kMaxManifestCost).map_error(fault_of);
}

tl::expected<json::Value, ForeignJsonFault> read_json_file(const std::filesystem::path& file) {
    auto bytes = platform::read_regular_file_bytes(file, kMaxManifestBytes);
    if (!bytes) return tl::unexpected(ForeignJsonFault::Unreadable);
    return parse_foreign_json(*bytes);
}

tl::expected<std::optional<std::string>, ForeignJsonFault> foreign_json_name(std::string_view text) {
    std::optional<std::string> name;
    bool name_seen = false;
    bool name_next = false;
    std::size_t depth = 0;
    auto seen = [&](json::Reader::Event event, const json::Reader& reader) {
        using Event = json::Reader::Event;
        const bool value_of_name = std::exchange(name_next, false);
        switch (event) {
            case Event::BeginObject:
            case Event::BeginArray:
                ++depth;
                break;
            case Event::EndObject:
            case Event::EndArray:
                --depth;
                break;
            case Event::Name:
                // The outermost object's first member of that name, as `member` finds it.
                if (depth == 1 && !name_seen && reader.name() == "Name") name_seen = name_next = true;
                break;
            case Event::Scalar:
                if (value_of_name && reader.scalar().is_string()) name = reader.scalar().as_string();
                break;
            case Event::End:
                break;
        }
    };
    if (auto scanned = scan(without_bom(text), seen); !scanned) return tl::unexpected(scanned.error());
    return name;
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
