#pragma once

// Turning another deck app's key object (action id, settings, display name, states with
// picture and title) into a key of ours, and the pieces that conversion is made of.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/summary.h"
#include "json/value.h"
#include "profiles/records.h"

namespace corvanel::import {

// One foreign action mapped: the action, the report label it is counted under, whether it
// counts as ready (else kept), and a remark for the report's notes.
struct MappedAction {
    std::optional<std::string> note;
    profiles::Action action;
    std::string label;
    bool ready = false;
};

// Maps a key object's action id and settings; multi-actions map their steps in turn.
MappedAction map_stream_dock_action(const json::Value& action);

// The chords of a "Hotkeys" array (null or anything else: none). Each element gives one
// chord: its modifiers, then the key of its virtual-key code; an empty chord is skipped.
std::vector<std::vector<std::string>> convert_hotkey_settings(const json::Value* hotkeys);

// A local path as other deck apps write it: trimmed, outer double quotes removed, "/" made
// "\". Only a drive path or a "shell:" path is accepted; a network path is not.
std::optional<std::string> clean_local_path(std::string_view text);

// A key position from "column,row" on a grid; none when it isn't two unsigned decimal
// numbers or lies outside the grid.
std::optional<std::uint64_t> parse_key_position(std::string_view text, std::uint64_t rows,
                                                std::uint64_t cols);

// One key object converted: the key, and the report label, readiness and note of its action.
struct ConvertedKey {
    profiles::Key key;
    std::string label;
    bool ready = false;
    std::optional<std::string> note;
};

// Converts one key object as convert_imported_key does, leaving the counting to the caller.
ConvertedKey convert_foreign_key(const json::Value& key, const std::filesystem::path& page_folder,
                                 const std::vector<std::filesystem::path>& plugin_folders,
                                 const std::filesystem::path& data_folder);

// Converts one key object: its state's picture (copied into the data folder's picture
// store), title and title position, and its mapped action, counted in `summary`; a note
// is added as "{note_prefix}: {note}".
profiles::Key convert_imported_key(const json::Value& key, const std::filesystem::path& page_folder,
                                   const std::vector<std::filesystem::path>& plugin_folders,
                                   const std::filesystem::path& data_folder, ImportSummary& summary,
                                   std::string_view note_prefix);

}  // namespace corvanel::import
