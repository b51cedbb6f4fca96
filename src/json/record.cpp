#include "json/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace corvanel::json {

std::string message_of(const Failure& failure, std::string_view text) {
    if (!failure.offset) return failure.message;
    return with_position(text, Error{failure.message, *failure.offset});
}

tl::unexpected<Failure> Context::broken_off() const {
    // Incomplete containers come only from a partial read, which always brings its error.
    if (!partial_) return tl::unexpected(Failure{"EOF while parsing a value", std::nullopt});
    return tl::unexpected(
        Failure{partial_->error.message, positions_ ? std::optional(partial_->error.offset) : std::nullopt});
}

Result<std::string> TextCodec::read(const Value& v, const Context& ctx) {
    if (!v.is_string()) return ctx.wrong_type(v, expecting);
    return v.as_string();
}

Result<bool> BoolCodec::read(const Value& v, const Context& ctx) {
    if (!v.is_bool()) return ctx.wrong_type(v, "a boolean");
    return v.as_bool();
}

Result<float> F32Codec::read(const Value& v, const Context& ctx) {
    switch (v.kind()) {
        case Value::Kind::U64:
            return static_cast<float>(v.as_u64());
        case Value::Kind::I64:
            return static_cast<float>(v.as_i64());
        case Value::Kind::F64:
            return static_cast<float>(v.as_f64());
        default:
            return ctx.wrong_type(v, "f32");
    }
}

Result<std::int64_t> read_signed(const Value& v, const Context& ctx, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
    if (v.kind() == Value::Kind::U64) {
        if (v.as_u64() > static_cast<std::uint64_t>(max)) return ctx.after(v, invalid_value(v, expected));
        return static_cast<std::int64_t>(v.as_u64());
    }
    if (v.kind() == Value::Kind::I64) {
        if (v.as_i64() < min) return ctx.after(v, invalid_value(v, expected));
        return v.as_i64();
    }
    return ctx.wrong_type(v, expected);
}

Result<std::uint64_t> read_unsigned(const Value& v, const Context& ctx, std::uint64_t max,
                                    std::string_view expected) {
    if (v.kind() == Value::Kind::U64) {
        if (v.as_u64() > max) return ctx.after(v, invalid_value(v, expected));
        return v.as_u64();
    }
    if (v.kind() == Value::Kind::I64) return ctx.after(v, invalid_value(v, expected));
    return ctx.wrong_type(v, expected);
}

namespace {

Result<std::size_t> find_name(const std::string& given, std::span<const std::string_view> names,
                              const Context& ctx, std::size_t offset) {
    const auto it = std::find(names.begin(), names.end(), given);
    if (it == names.end()) return ctx.at(unlisted_name(given, names), offset);
    return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

Result<std::size_t> read_enum_index(const Value& v, const Context& ctx,
                                    std::span<const std::string_view> names) {
    const bool file = ctx.source() == Source::File;
    if (v.is_string()) return find_name(v.as_string(), names, ctx, v.end());
    if (!v.is_object()) {
        if (file) return ctx.at("expected value", v.begin() + 1);
        return ctx.wrong_type(v, "string or map");
    }
    const auto& members = v.as_object();
    if (!file && members.size() != 1) return ctx.after(v, invalid_value(v, "map with a single key"));
    // In file text the object is read in order: "{}" has no name where one must be; the
    // first member's name and value are checked before a second member, which stands
    // where the closing brace belongs. A name read just before the text broke off counts as
    // a member all the same.
    const auto* pending = ctx.pending_name(v);
    if (members.empty()) {
        if (!v.incomplete()) return ctx.at("expected value", v.end());
        if (pending) {
            if (auto index = find_name(pending->name, names, ctx, pending->name_end); !index) return index;
        }
        return ctx.broken_off();
    }
    const auto& member = members.front();
    auto index = find_name(member.name, names, ctx, member.name_end);
    if (!index) return index;
    const auto& unit = member.value;
    const bool empty_object = !file && unit.is_object() && unit.as_object().empty();
    if (!unit.is_null() && !empty_object) return ctx.wrong_type(unit, "unit");
    // A comma after the one member is where a second member would begin, whether or not
    // one follows.
    if (members.size() > 1 || pending || ctx.broke_after_comma(v)) return ctx.at("expected value", unit.end());
    if (v.incomplete()) return ctx.broken_off();
    return index;
}

tl::expected<std::size_t, std::string> tag_from_str(std::string_view text, const TagRules& rules) {
    const auto it = std::find(rules.names.begin(), rules.names.end(), text);
    if (it == rules.names.end()) return tl::unexpected(unlisted_name(text, rules.names));
    return static_cast<std::size_t>(it - rules.names.begin());
}

namespace {

Result<std::size_t> read_tag(const Value& tag, const TagRules& rules, const Context& ctx) {
    if (tag.is_string()) return find_name(tag.as_string(), rules.names, ctx, tag.end());
    // Buffered values also name the variant by its number.
    if (ctx.source() == Source::Buffered && tag.kind() == Value::Kind::U64) {
        if (tag.as_u64() >= rules.names.size()) {
            return ctx.after(
                tag, invalid_value(tag, fmt::format("variant index 0 <= i < {}", rules.names.size())));
        }
        return static_cast<std::size_t>(tag.as_u64());
    }
    return ctx.wrong_type(tag, "variant identifier");
}

}  // namespace

Result<std::size_t> split_tag(const Value& v, const TagRules& rules, const Context& ctx) {
    // A tagged record inside another is buffered whole before its tag is looked at; one read
    // from the text meets its tag on the way, so a bad tag before a syntax error wins.
    if (v.incomplete() && ctx.source() != Source::File) return ctx.broken_off();
    if (v.is_object()) {
        std::optional<std::size_t> variant;
        for (const auto& member : v.as_object()) {
            if (member.name != rules.tag) continue;
            if (variant) return ctx.at(repeated_member(rules.tag), member.name_end);
            auto index = read_tag(member.value, rules, ctx);
            if (!index) return tl::unexpected(std::move(index.error()));
            variant = *index;
        }
        if (v.incomplete()) {
            const auto* pending = ctx.pending_name(v);
            if (variant && pending && pending->name == rules.tag) {
                return ctx.at(repeated_member(rules.tag), pending->name_end);
            }
            return ctx.broken_off();
        }
        if (!variant) return ctx.after(v, missing_member(rules.tag));
        return *variant;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) {
            if (v.incomplete()) return ctx.broken_off();
            return ctx.after(v, missing_member(rules.tag));
        }
        auto index = read_tag(items.front(), rules, ctx);
        if (!index) return tl::unexpected(std::move(index.error()));
        if (v.incomplete()) return ctx.broken_off();
        return *index;
    }
    return ctx.wrong_type(v, rules.expecting);
}

Result<void> read_memberless_variant(const Value& rest, const Context& ctx) {
    if (rest.is_array() && !ctx.items(rest).empty()) {
        return ctx.after(rest, invalid_length(ctx.items(rest).size(), elements_in_sequence(0)));
    }
    return {};
}

Result<std::uint64_t> read_index_name(const Value::Member& member, const Context& ctx) {
    static constexpr std::string_view not_a_number = "invalid value: expected key to be a number in quotes";
    const std::string& name = member.name;
    const std::size_t base = member.name_begin + 1;  // first byte after the opening quote
    // In file text the number must stand between the quotes as written: an escape ends it
    // like any other character (so "\u0031" is no position), and the reader sees the
    // backslash where it stands.
    const bool escaped = ctx.from_text() && member.name_plain < name.size();
    const std::string_view digits = escaped ? std::string_view(name).substr(0, member.name_plain) : name;
    if (digits.empty() || !(digits.front() == '-' || (digits.front() >= '0' && digits.front() <= '9'))) {
        return ctx.at(std::string(not_a_number), base);
    }
    // Read the name as the number it must be, followed by the closing quote, so that the
    // reader sees what follows the digits exactly as the text has it.
    const std::string quoted = std::string(digits) + (escaped ? '\\' : '"');
    Reader reader(quoted);
    auto event = reader.next();
    if (!event) return ctx.at(std::move(event.error().message), base + event.error().offset);
    const Value& number = reader.scalar();
    if (reader.token_end() != name.size()) {
        if (ctx.source() == Source::File) return ctx.at("expected `\"`", base + reader.token_end() + 1);
        return ctx.at(std::string(not_a_number), base);
    }
    const std::size_t after = base + name.size();
    switch (number.kind()) {
        case Value::Kind::U64:
            return number.as_u64();
        case Value::Kind::I64:
            return ctx.at(invalid_value(number, "usize"), after);
        default:
            return ctx.at(invalid_type(number, "usize"), after);
    }
}

namespace streamed {

namespace {

constexpr auto npos = std::string_view::npos;

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
    return i;
}

// Just past the string whose opening quote stands at `i`.
std::size_t skip_string(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return npos;
}

// Just past the string or scalar that begins at `i` (after whitespace); npos where there is
// none. Arrays and objects are walked by their callers.
std::size_t skip_plain(std::string_view t, std::size_t i) {
    i = skip_space(t, i);
    if (i >= t.size() || t[i] == '{' || t[i] == '[') return npos;
    if (t[i] == '"') return skip_string(t, i);
    const std::size_t start = i;
    while (i < t.size() && std::string_view(",:]} \t\n\r").find(t[i]) == npos) ++i;
    return i == start ? npos : i;
}

// The text between the quotes of the string at `i`, when it holds no escape.
std::optional<std::string_view> plain_string(std::string_view t, std::size_t i, std::size_t& end) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    end = skip_string(t, i);
    if (end == npos) return std::nullopt;
    const auto inside = t.substr(i + 1, end - i - 2);
    if (inside.find('\\') != npos) return std::nullopt;
    return inside;
}


// Where the value of the first member of the object at `open` begins, when that member is
// named `tag`; npos when it has another plain name; nullopt when its name holds an escape, the
// object is empty or the text is not plainly well formed.
std::optional<std::size_t> first_member_tag(std::string_view text, std::size_t open, std::string_view tag) {
    std::size_t end = 0;
    const auto name = plain_string(text, skip_space(text, open + 1), end);
    if (!name) return std::nullopt;
    const std::size_t colon = skip_space(text, end);
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    return *name == tag ? skip_space(text, colon + 1) : npos;
}

// One look through the object at `open` (to `end`), noting for it and every object inside it
// whose first member is not named `tag` where the value of its first member of that name
// begins, when no name with an escape comes before that member. False where the text is not
// plainly well formed.
template <class Note>
bool note_tags(std::string_view t, std::size_t open, std::string_view tag, std::size_t& end, Note&& note) {
    struct Frame {
        std::size_t open;
        bool object;
        bool first = true;
        bool settled = false;  // its tag is found, or a name with an escape came first
    };
    std::vector<Frame> frames;
    std::size_t i = open;
    enum class At { Value, Name, After } at = At::Value;
    while (true) {
        i = skip_space(t, i);
        if (i >= t.size()) return false;
        const char c = t[i];
        if (at == At::Value) {
            if (c == '{' || c == '[') {
                frames.push_back({i, c == '{'});
                i = skip_space(t, i + 1);
                if (i < t.size() && t[i] == (c == '{' ? '}' : ']')) {
                    frames.pop_back();
                    ++i;
                    at = At::After;
                } else {
                    at = c == '{' ? At::Name : At::Value;
                }
            } else {
                i = skip_plain(t, i);
                if (i == npos) return false;
                at = At::After;
            }
        } else if (at == At::Name) {
            std::size_t name_end = 0;
            if (c != '"') return false;
            const auto name = plain_string(t, i, name_end);
            if (name_end == npos || name_end == 0) return false;
            i = skip_space(t, name_end);
            if (i >= t.size() || t[i] != ':') return false;
            ++i;
            Frame& frame = frames.back();
            if (!frame.settled) {
                if (!name) {
                    frame.settled = true;
                } else if (*name == tag) {
                    frame.settled = true;
                    if (!frame.first) note(frame.open, skip_space(t, i));
                }
            }
            frame.first = false;
            at = At::Value;
        } else {
            if (frames.empty()) {
                end = i;
                return true;
            }
            const bool object = frames.back().object;
            if (c == ',') {
                ++i;
                at = object ? At::Name : At::Value;
            } else if (c == (object ? '}' : ']')) {
                frames.pop_back();
                ++i;
                if (frames.empty()) {
                    end = i;
                    return true;
                }
            } else {
                return false;
            }
        }
    }
}

}  // namespace

std::optional<std::string_view> Pass::tag_of(std::size_t open, std::string_view tag) {
    const std::string_view t = text();
    const auto first = first_member_tag(t, open, tag);
    if (!first) return std::nullopt;
    std::size_t end = 0;
    if (*first != npos) return plain_string(t, *first, end);
    const bool noted = noted_tag_ == tag && open >= noted_begin_ && open < noted_end_;
    if (!noted) {
        noted_.clear();
        noted_tag_ = {};
        if (t.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        const bool read = note_tags(t, open, tag, end, [&](std::size_t object, std::size_t value) {
            noted_.push_back({static_cast<std::uint32_t>(object), static_cast<std::uint32_t>(value)});
        });
        if (!read) {
            noted_.clear();
            return std::nullopt;
        }
        std::sort(noted_.begin(), noted_.end(), [](Noted a, Noted b) { return a.object < b.object; });
        noted_tag_ = tag;
        noted_begin_ = open;
        noted_end_ = end;
    }
    const auto it = std::lower_bound(noted_.begin(), noted_.end(), open,
                                     [](Noted n, std::size_t object) { return n.object < object; });
    if (it == noted_.end() || it->object != open) return std::nullopt;
    return plain_string(t, it->value, end);
}

std::optional<std::size_t> Pass::count_rest(std::size_t from) {
    return count_rest(from, false);
}

std::optional<std::size_t> Pass::count_rest_members(std::size_t from) {
    return count_rest(from, true);
}

std::optional<std::size_t> Pass::count_rest(std::size_t from, bool members) {
    const std::string_view t = text();
    for (std::size_t count = 0;; ++count) {
        std::size_t i = skip_space(t, from);
        if (i >= t.size()) return std::nullopt;
        if (t[i] == (members ? '}' : ']')) return count;
        if (t[i] != ',') return std::nullopt;
        if (members) {
            // The member's name and its colon come before the value.
            i = skip_space(t, i + 1);
            if (i >= t.size() || t[i] != '"') return std::nullopt;
            i = skip_string(t, i);
            if (i == npos) return std::nullopt;
            i = skip_space(t, i);
            if (i >= t.size() || t[i] != ':') return std::nullopt;
        }
        from = skip_value_text(i + 1);
        if (from == npos) return std::nullopt;
    }
}

std::size_t Pass::skip_value_text(std::size_t at) {
    // Values this large are noted where they end.
    constexpr std::size_t large = 4096;
    const std::string_view t = text();
    std::size_t i = skip_space(t, at);
    if (i >= t.size()) return npos;
    if (t[i] != '{' && t[i] != '[') return skip_plain(t, i);
    // Brackets are only counted, not matched: the reader checks the text when it meets it.
    std::vector<std::size_t> open;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            i = skip_string(t, i);
            if (i == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            if (const auto known = skipped_.find(i); known != skipped_.end()) {
                i = known->second;
                if (open.empty()) return i;
                continue;
            }
            open.push_back(i);
        } else if (c == '}' || c == ']') {
            if (open.empty()) return npos;
            const std::size_t begin = open.back();
            open.pop_back();
            if (i + 1 - begin >= large) skipped_.emplace(begin, i + 1);
            if (open.empty()) return i + 1;
        }
        ++i;
    }
    return npos;
}

}  // namespace streamed

}  // namespace corvanel::json
