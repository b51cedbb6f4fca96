#pragma once

// Reading and writing Claude Code's settings file as an ordered JSON object, so that keys
// keep their places and everything the link doesn't own goes through unchanged.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::live {

using SettingsObject = nlohmann::ordered_json;

// The largest settings file that is read.
inline constexpr std::uint64_t max_claude_settings_bytes = 16 * 1024 * 1024;

// Files and output of other programs are parsed only when their arrays and objects nest
// no deeper than this: copying, comparing and writing a value recurse once per level.
inline constexpr std::size_t max_json_nesting = 128;

// Whether the arrays and objects of JSON text nest at most `max_depth` deep (brackets
// inside strings don't count). Says nothing else about the text.
bool json_nesting_within(std::string_view text, std::size_t max_depth = max_json_nesting);

// The settings object; an empty object when the file is missing, empty or white space.
tl::expected<SettingsObject, std::string> read_claude_settings(const std::filesystem::path& path);

// Writes the object pretty (two-space indent, one final line feed) through
// "settings.json.corvanel-tmp", after copying the old file to
// "settings.json.corvanel-bak"; both copies keep the old file's permission bits. A settings
// file that is a link is written where the link points.
tl::expected<void, std::string> write_claude_settings(const std::filesystem::path& path,
                                                      const SettingsObject& object);

// Removes the hooks whose command contains `poke_word` from every event of a "hooks"
// object; gives the events where something was removed, in their order.
std::vector<std::string> claude_hooks_remove(SettingsObject& hooks, std::string_view poke_word);

}  // namespace corvanel::live
