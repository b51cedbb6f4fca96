#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace corvanel::core {

class Shared;

// The largest settings file that is read; a save that would write more is refused.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 64u << 20;

// Reads "settings.json". A file that is missing, unreadable, not a regular file or not a
// valid settings record in any part gives the defaults, silently. The brightness is taken as the
// file holds it (0 to 255); the deck's wire caps what it sends.
Settings load_settings(const std::filesystem::path& file);

// The settings record as "settings.json" text: pretty JSON with a two-space indent, the
// members in record order, the showing map sorted by the bytes of the model ids, no
// line feed after the closing brace.
std::string settings_text(const Settings& settings);

// Reads the settings record from the text of "settings.json"; false when the text is not
// a valid settings record.
bool parse_settings(std::string_view text, Settings& out);

// Writes the current settings values of `shared` to its settings file while holding the
// main lock. A failure, a file larger than load_settings reads among them, is logged, never
// returned; the file is then left as it was. The caller must not hold the main lock.
void save_settings(Shared& shared);

// The lowest and highest brightness the program sends to a deck.
inline constexpr std::uint8_t kMinBrightness = 5;
inline constexpr std::uint8_t kMaxBrightness = 100;

}  // namespace corvanel::core
