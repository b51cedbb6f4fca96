#include "profiles/profile_json.h"

namespace corvanel::profiles {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

bool key_paths_valid(const Key& key) {
    if (key.icon && !valid_utf8(*key.icon)) return false;
    return !key.toggle || key_paths_valid(*key.toggle);
}

bool paths_valid(const Profile& profile) {
    for (const auto& page : profile.pages) {
        if (page.picture && !valid_utf8(*page.picture)) return false;
        for (const auto& [position, key] : page.keys) {
            if (!key_paths_valid(key)) return false;
        }
    }
    return true;
}

}  // namespace

tl::expected<Profile, std::string> profile_from_text(std::string_view text) {
    return json::read_text<Profile>(text);
}

tl::expected<std::string, std::string> profile_to_text(const Profile& profile) {
    if (!paths_valid(profile)) return tl::unexpected(std::string("path contains invalid UTF-8 characters"));
    return json::to_pretty_text(profile);
}

std::string profile_to_editor(const Profile& profile) {
    return json::to_compact_text(profile);
}

void write_action(json::Writer& w, const Action& action) {
    json::Codec<Action>::write(w, action);
}
void write_key(json::Writer& w, const Key& key) {
    json::Codec<Key>::write(w, key);
}

void write_title_pos_field(json::Writer& w, TitlePos pos) {
    w.name("titlePos");
    json::Codec<TitlePos>::write(w, pos);
}

tl::expected<std::optional<TitlePos>, std::string> read_title_pos(const json::Value& value) {
    return json::read_editor<std::optional<TitlePos>>(value);
}

tl::expected<Profile, std::string> profile_from_value(const json::Value& value) {
    return json::read_editor<Profile>(value);
}
tl::expected<Action, std::string> action_from_value(const json::Value& value) {
    return json::read_editor<Action>(value);
}
tl::expected<Key, std::string> key_from_value(const json::Value& value) {
    return json::read_editor<Key>(value);
}
tl::expected<KeyMap, std::string> keys_from_value(const json::Value& value) {
    return json::read_editor<KeyMap>(value);
}
tl::expected<When, std::string> when_from_value(const json::Value& value) {
    return json::read_editor<When>(value);
}
tl::expected<std::vector<Page>, std::string> pages_from_value(const json::Value& value) {
    return json::read_editor<std::vector<Page>>(value);
}
tl::expected<std::vector<Trigger>, std::string> triggers_from_value(const json::Value& value) {
    return json::read_editor<std::vector<Trigger>>(value);
}

}  // namespace corvanel::profiles
