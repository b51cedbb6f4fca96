// The JSON forms of a theme: "pack.json" as read and written, and the editor's compact record.
#include <array>
#include <utility>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "render/icons/theme_json.h"
#include "render/icons/theme_pack.h"

namespace corvanel::icons {
namespace {

using json::Context;
using json::Failure;
using json::Value;

constexpr std::array<std::string_view, 3> kTitlePositions{"top", "middle", "bottom"};

// The members of "pack.json" in the order they are checked for and written.
enum class Member { name, background, icon, text, font, title_pos, title_size, title_margin, icon_size };
constexpr std::array<std::string_view, 9> kMemberNames{
    "name", "background", "icon", "text", "font", "titlePos", "titleSize", "titleMargin", "iconSize"};
constexpr std::array<bool, 9> kRequired{false, true, true, true, false, false, false, false, false};

json::Result<std::optional<std::string>> read_optional_text(const Value& v, const Context& ctx) {
    if (v.is_null()) return std::optional<std::string>();
    return json::TextCodec::read(v, ctx).map(
        [](std::string s) { return std::optional<std::string>(std::move(s)); });
}

json::Result<std::optional<std::uint16_t>> read_optional_u16(const Value& v, const Context& ctx) {
    if (v.is_null()) return std::optional<std::uint16_t>();
    return json::read_unsigned(v, ctx, 65535, "u16").map([](std::uint64_t n) {
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
    });
}

json::Result<std::optional<TitlePos>> read_optional_title_pos(const Value& v, const Context& ctx) {
    if (v.is_null()) return std::optional<TitlePos>();
    return json::read_enum_index(v, ctx, kTitlePositions).map([](std::size_t i) {
        return std::optional<TitlePos>(static_cast<TitlePos>(i));
    });
}

// Reads one member's value into the record; the failure when it doesn't fit.
std::optional<Failure> read_member(Member member, const Value& v, const Context& ctx, PackFile& out) {
    const auto store = [](auto result, auto& target) -> std::optional<Failure> {
        if (!result) return std::move(result.error());
        target = std::move(*result);
        return std::nullopt;
    };
    switch (member) {
        case Member::name:
            return store(read_optional_text(v, ctx), out.name);
        case Member::background:
            return store(json::TextCodec::read(v, ctx), out.background);
        case Member::icon:
            return store(json::TextCodec::read(v, ctx), out.icon);
        case Member::text:
            return store(json::TextCodec::read(v, ctx), out.text);
        case Member::font:
            return store(read_optional_text(v, ctx), out.font);
        case Member::title_pos:
            return store(read_optional_title_pos(v, ctx), out.title_pos);
        case Member::title_size:
            return store(read_optional_u16(v, ctx), out.title_size);
        case Member::title_margin:
            return store(read_optional_u16(v, ctx), out.title_margin);
        case Member::icon_size:
            return store(read_optional_u16(v, ctx), out.icon_size);
    }
    return std::nullopt;
}

tl::expected<PackFile, Failure> read_pack_value(const Value& v, const Context& ctx) {
    if (!v.is_object()) return tl::unexpected(ctx.wrong_type(v, "struct ThemeFile").value());
    PackFile out;
    std::array<bool, kMemberNames.size()> seen{};
    for (const auto& m : v.as_object()) {
        const auto it = std::find(kMemberNames.begin(), kMemberNames.end(), m.name);
        if (it == kMemberNames.end()) continue;  // other members are ignored
        const auto index = static_cast<std::size_t>(it - kMemberNames.begin());
        if (seen[index]) return tl::unexpected(ctx.at(json::repeated_member(m.name), m.name_end).value());
        seen[index] = true;
        if (auto failure = read_member(static_cast<Member>(index), m.value, ctx, out)) {
            return tl::unexpected(std::move(*failure));
        }
    }
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
        if (kRequired[i] && !seen[i]) {
            return tl::unexpected(ctx.after(v, json::missing_member(kMemberNames[i])).value());
        }
    }
    return out;
}

}  // namespace

tl::expected<PackFile, std::string> read_pack_file(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return tl::unexpected(json::with_position(text, value.error()));
    auto file = read_pack_value(*value, Context::file());
    if (!file) return tl::unexpected(json::message_of(file.error(), text));
    return std::move(*file);
}

namespace {

// The theme's members in "pack.json" order, optional ones only when present.
void write_theme_members(json::Writer& w, const Theme& theme) {
    w.name("name");
    w.string(theme.name);
    w.name("background");
    w.string(theme.background);
    w.name("icon");
    w.string(theme.icon);
    w.name("text");
    w.string(theme.text);
    if (theme.font) {
        w.name("font");
        w.string(*theme.font);
    }
    if (theme.title_pos) {
        w.name("titlePos");
        w.string(title_pos_text(*theme.title_pos));
    }
    for (const auto& [key, value] :
         {std::pair{"titleSize", theme.title_size}, std::pair{"titleMargin", theme.title_margin},
          std::pair{"iconSize", theme.icon_size}}) {
        if (!value) continue;
        w.name(key);
        w.u64(*value);
    }
}

}  // namespace

std::string pack_json_text(const Theme& theme) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    write_theme_members(w, theme);
    w.end_object();
    return w.take();
}

void write_themes_compact(json::Writer& w, std::span<const ThemePtr> themes) {
    w.name("themes");
    w.begin_array();
    for (const auto& theme : themes) {
        w.begin_object();
        write_theme_members(w, *theme);
        w.name("builtIn");
        w.boolean(theme->built_in());
        w.end_object();
    }
    w.end_array();
}

}  // namespace corvanel::icons
