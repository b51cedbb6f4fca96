/*
 * Converts profile records to and from JSON by handing each type to the generic json layer, whose
 * field tables do the work. File text goes through read_text and editor values through
 * read_editor, so the two routes differ in how they report errors. Before a profile becomes file
 * text its picture and icon paths are checked, and a failed check returns an error in place of the
 * text.
 */
#include "profiles/profile_json.h"

#include "json/utf8.h"

namespace corvanel::profiles {

namespace {

// Follows the chain of second states to its end, since each toggle is a Key with an icon of its
// own; an absent icon counts as valid.
bool key_paths_valid(const Key& key) {
    if (key.icon && !json::is_valid_utf8(*key.icon)) return false;
    return !key.toggle || key_paths_valid(*key.toggle);
}

bool paths_valid(const Profile& profile) {
    for (const auto& page : profile.pages) {
        if (page.picture && !json::is_valid_utf8(*page.picture)) return false;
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
    // Checked before writing starts, so a bad path gives an error and no partial text.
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

// The optional type lets null read as absent instead of failing.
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
