#pragma once

// The two JSON forms of the profile records: the file form (pretty, read from file text
// with positions in its errors) and the editor form (compact, read from a value the editor
// bridge parsed, errors without positions). Both carry the same members in the same order.

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "profiles/records.h"

namespace corvanel::profiles {

// File text to Profile (its `file` left empty), or the reader's error with its position.
tl::expected<Profile, std::string> profile_from_text(std::string_view text);
// The profile file's text: pretty, two spaces per level, no line break at the end. Fails
// only for a picture or icon path that is not valid UTF-8.
tl::expected<std::string, std::string> profile_to_text(const Profile& profile);

// Editor form.
std::string profile_to_editor(const Profile& profile);
// One action or key in the writer's style (pretty for files, compact for the editor).
void write_action(json::Writer& w, const Action& action);
void write_key(json::Writer& w, const Key& key);

// A caption position alone, for the theme record: the member "titlePos" with its text, and
// a value to an optional position (null: absent).
void write_title_pos_field(json::Writer& w, TitlePos pos);
tl::expected<std::optional<TitlePos>, std::string> read_title_pos(const json::Value& value);

tl::expected<Profile, std::string> profile_from_value(const json::Value& value);
tl::expected<Action, std::string> action_from_value(const json::Value& value);
tl::expected<Key, std::string> key_from_value(const json::Value& value);
tl::expected<KeyMap, std::string> keys_from_value(const json::Value& value);
tl::expected<When, std::string> when_from_value(const json::Value& value);
tl::expected<std::vector<Page>, std::string> pages_from_value(const json::Value& value);
tl::expected<std::vector<Trigger>, std::string> triggers_from_value(const json::Value& value);

}  // namespace corvanel::profiles
