#pragma once

// Converting the Elgato Stream Deck app's profiles, from its own folder or from an
// exported profile file, onto one deck model the user picked: keys that don't fit the
// model's grid are left out and reported, and links between pages and profiles follow
// the new names.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "devices/device_def.h"
#include "import/summary.h"
#include "json/value.h"
#include "platform/base/files.h"
#include "profiles/records.h"

namespace corvanel::import {

// Whether a page folder's name (without ".sdProfile") stands for a page id: equal ignoring
// ASCII case, or, for an id of 32 hexadecimal digits (dashes left out), the first 25
// characters of the id's bytes in extended-hex base32 equal the folder name's, upper-cased
// with every "W" read as "V".
bool same_page_id(std::string_view folder_name, std::string_view page_id);

// One page manifest converted onto a deck model, before it is named and counted: its keys
// by position, the report's counts and notes of those keys, and the keys past the edge.
struct ElgatoPage {
    struct Note {
        std::uint64_t position = 0;
        std::string text;  // without the page's "{profile}, {page}, row {}, column {}" prefix
        std::uint64_t times = 1;
    };
    std::string given_name;  // the manifest's "Name", trimmed; empty when it has none
    profiles::KeyMap keys;
    std::map<std::string, std::uint64_t> ready;
    std::map<std::string, std::uint64_t> kept;
    // Notes in the order met, the same note at the same position counted once; no more
    // than a report shows. `other_notes` counts the rest.
    std::vector<Note> notes;
    std::uint64_t other_notes = 0;
    std::uint64_t past_edge = 0;
    bool too_costly = false;  // its manifest would take more memory than is read: no keys
    std::uint64_t file_bytes = 0;  // filled by the caller: about what the keys take in a file
};

// Converts the keys of one page manifest (`page_folder` is where its pictures are looked
// for first).
ElgatoPage convert_elgato_page(const json::Value& manifest, const devices::DeviceDef& model,
                               const std::filesystem::path& page_folder,
                               const std::vector<std::filesystem::path>& plugin_folders,
                               const std::filesystem::path& data_folder);

// Converts every profile folder under `root` (or `root` itself when it holds a manifest)
// onto `model`. `reserved` are names the converted profiles must not take.
tl::expected<ConversionResult, std::string> convert_elgato_profiles(
    const std::filesystem::path& root, const devices::DeviceDef& model,
    const std::filesystem::path& data_folder, std::set<std::string> reserved,
    const platform::BeforeReplace& before_replace = {});

// Unpacks the exported profile file `file` into a private temporary folder under
// `temp_parent`, converts what it holds as above and removes the folder again, whatever
// happens.
tl::expected<ConversionResult, std::string> convert_elgato_file(
    const std::filesystem::path& file, const std::filesystem::path& temp_parent,
    const devices::DeviceDef& model, const std::filesystem::path& data_folder, std::set<std::string> reserved,
    const platform::BeforeReplace& before_replace = {});

}  // namespace corvanel::import
