#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/shared.h"
#include "platform/base/file_writer.h"

namespace corvanel::core {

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

// The answer to a settings change whose file would be larger than load_settings reads
// begins so; settings_too_large says the rest.
inline constexpr std::string_view kSettingsTooLarge = "The settings are too large to save";

// The answer to a settings change refused because `next` would be larger than load_settings
// reads: what takes up the room (the largest OBS connection or profile choice in them) and
// what to do about it, in one sentence.
std::string settings_too_large(const Settings& next);

// The text "settings.json" would hold for `settings`; none when it is larger than
// load_settings reads.
std::optional<std::string> settings_text_to_save(const Settings& settings);

// What is told of the write that puts a settings change in the file: `done` once the file
// holds it, or why it doesn't (on the writer's thread); `slow` when the disk hasn't finished it
// after kSlowWrite.
struct SettingsWritten {
    platform::FileWriter::Done done;
    platform::FileWriter::Slow slow;
};

// What became of a settings change.
struct SettingsSaved {
    bool taken = false;  // the values in memory hold the change
    std::string error;   // why memory doesn't (settings_too_large); empty when it does
};

// Every change of the settings values goes through here. `next` (the current values with the
// change made on a copy) replaces the values of `main`, the main lock of `shared`, which the
// caller holds: memory takes it at once, and the file writer writes it to the settings file
// after the changes before it (a change that comes while an older one still waits for the
// disk takes its place), so no caller waits on the disk. `written` is told, on the writer's
// thread, once the file holds the change, or why it doesn't; `slow`, when the disk hasn't
// finished it after kSlowWrite. Settings whose file would be
// larger than load_settings reads are refused whole: memory and file stay as they were and
// the error is settings_too_large's, so nothing in memory runs past what a later start reads
// back. A file that can't be written for another reason (the folder can't be made, a full
// disk, no permission) is left as it was while memory keeps the change for this session; the
// writer logs why.
SettingsSaved save_settings(Shared& shared, MainGuard& main, const Settings& next,
                            platform::FileWriter::Done written = {}, platform::FileWriter::Slow slow = {});

// The user's choice of the profile `name` for the decks of `model` (from the editor, the menu
// or a deck's profile key), under the main lock `main`: stored in the settings through
// save_settings, and what the program in front brought up for the model forgotten. Nothing
// changes when the settings refuse it.
SettingsSaved choose_shown_profile(Shared& shared, MainGuard& main, const std::string& model,
                                   const std::string& name, platform::FileWriter::Done written = {},
                                   platform::FileWriter::Slow slow = {});

// save_settings taking the main lock: `change(Settings&)` makes the change on a copy of the
// current values. The caller must not hold the main lock.
template <typename Change>
SettingsSaved change_settings(Shared& shared, Change&& change, platform::FileWriter::Done written = {},
                              platform::FileWriter::Slow slow = {}) {
    MainGuard main = shared.lock();
    Settings next = main->settings();
    change(next);
    return save_settings(shared, main, next, std::move(written), std::move(slow));
}

// The lowest and highest brightness the program sends to a deck.
inline constexpr std::uint8_t kMinBrightness = 5;
inline constexpr std::uint8_t kMaxBrightness = 100;

}  // namespace corvanel::core
