#pragma once

// The Claude Code link: a status line command that copies the status record Claude Code
// hands it into "claude/status.json" of the data folder, and hooks that touch
// "claude/poke" there whenever a session starts, ends, waits or stops. Both are entries in
// Claude Code's own settings file, added and removed here without touching anything else
// in that file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "platform/base/environment.h"

namespace corvanel::live {

// Claude Code's settings file: "settings.json" in CLAUDE_CONFIG_DIR when that is set and
// not empty, else in "~/.claude"; none without either.
std::optional<std::filesystem::path> claude_settings_path(const platform::Environment& environment);

// `text` with every single quote written as quote, backslash, quote, quote.
std::string escape_single_quotes(std::string_view text);

// A path as one single-quoted POSIX shell word. Backslashes are kept: on Linux they are
// ordinary file-name characters. Bytes that aren't UTF-8 become U+FFFD.
std::string bash_quote_path(const std::filesystem::path& path);

// The shell words of "claude/status.json" and "claude/poke" in the data folder.
std::pair<std::string, std::string> claude_link_paths(const std::filesystem::path& data_folder);

// Whether the settings file holds the link's status line and its hook under each of the
// seven events. Never fails: anything unreadable counts as not installed.
bool claude_link_installed(const std::filesystem::path& data_folder,
                           const platform::Environment& environment);

// Adds the link to Claude Code's settings (logging "Connected to Claude Code"), or gives
// the sentence that says why the file was left alone.
tl::expected<void, std::string> claude_connect(const std::filesystem::path& data_folder,
                                               const platform::Environment& environment);

// Takes the link out again and deletes "status.json" (logging "Disconnected from Claude
// Code"), or gives the sentence that says why the file was left alone.
tl::expected<void, std::string> claude_disconnect(const std::filesystem::path& data_folder,
                                                  const platform::Environment& environment);

}  // namespace corvanel::live
