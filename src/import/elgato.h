#pragma once

// Converting the Elgato Stream Deck app's profiles, from its own folder or from an
// exported profile file, onto one deck model the user picked: keys that don't fit the
// model's grid are left out and reported, and links between pages and profiles follow
// the new names.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "devices/device_def.h"
#include "import/summary.h"
#include "platform/files.h"

namespace corvanel::import {

// Whether a page folder's name (without ".sdProfile") stands for a page id: equal ignoring
// ASCII case, or, for an id of 32 hexadecimal digits (dashes left out), the first 25
// characters of the id's bytes in extended-hex base32 equal the folder name's, upper-cased
// with every "W" read as "V".
bool same_page_id(std::string_view folder_name, std::string_view page_id);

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
