#pragma once

// What one import run gathers for its report, the rules every converted profile is
// written by, and the report text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "profiles/records.h"

namespace corvanel::import {

struct BroughtProfile {
    std::string name;
    std::uint64_t pages = 0;
    std::uint64_t keys = 0;
    bool operator==(const BroughtProfile&) const = default;
};

struct ImportSummary {
    std::vector<BroughtProfile> brought;  // in writing order
    std::vector<std::string> notes;       // in the order the conversion met them
    // Keys by report label; keys of the maps are ordered by their bytes.
    std::map<std::string, std::uint64_t> ready;
    std::map<std::string, std::uint64_t> kept;
    // Stream Dock profiles left out, by the device model text no deck model lists.
    std::map<std::string, std::uint64_t> unmatched_devices;
};

// (deck model id, profile name): a converted profile the other app shows on that model.
using ShownPairs = std::vector<std::pair<std::string, std::string>>;

// What a finished conversion answers.
struct ConversionResult {
    ShownPairs shown;  // Stream Dock only
    std::string report;
    std::uint64_t written = 0;
};

// Writes the converted profiles of one run into the profiles folder as
// "{file_prefix}{name}.json", each under a name no earlier profile of the run took.
class ProfileWriter {
public:
    // `taken` holds the names the run must avoid from the start.
    ProfileWriter(std::filesystem::path profiles_folder, std::string file_prefix, std::set<std::string> taken,
                  platform::BeforeReplace before_replace = {});

    // Creates the profiles folder with its parents; the bare system error text on failure.
    tl::expected<void, std::string> make_folder() const;
    // `name`, or "{name} ({n})" with the first n from 2 that isn't taken yet; then taken.
    // A candidate whose file would be the file of an earlier profile of the run (names
    // that differ only in characters a file name can't hold) counts as taken too, so no
    // profile of a run overwrites another.
    std::string take_unique_name(const std::string& name);
    // The profile file of a name: the prefix, the name made a safe file name and cut to
    // at most 200 bytes on a character boundary, and ".json".
    std::filesystem::path file_for(const std::string& name) const;
    // Saves the profile (no theme, programs or triggers) and records it in `summary`.
    tl::expected<void, std::string> write(const std::string& unique_name, const std::string& device,
                                          std::vector<profiles::Page> pages, ImportSummary& summary) const;

private:
    std::filesystem::path folder_;
    std::string prefix_;
    std::set<std::string> taken_;
    std::set<std::filesystem::path> files_;
    platform::BeforeReplace before_replace_;
};

// The report text of a run from `source` ("Stream Dock" or "Elgato Stream Deck").
std::string write_import_report(const ImportSummary& summary, std::string_view source,
                                const ShownPairs& shown);

}  // namespace corvanel::import
