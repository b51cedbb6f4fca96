#pragma once

// What one import run gathers for its report, the rules every converted profile is
// written by, and the report text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <initializer_list>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/files.h"
#include "profiles/records.h"

namespace corvanel::import {

struct BroughtProfile {
    std::string name;
    std::uint64_t pages = 0;
    std::uint64_t keys = 0;
    bool operator==(const BroughtProfile&) const = default;
};

// The report's notes, kept small whatever a file holds: a note met again is counted with
// the first, and once `kMaxShownNotes` different notes (or `kMaxShownNoteBytes` of them)
// are kept, further ones are only counted.
class ReportNotes {
public:
    static constexpr std::size_t kMaxShownNotes = 200;
    static constexpr std::size_t kMaxShownNoteBytes = 256 * 1024;

    struct Shown {
        std::string text;
        std::uint64_t times = 1;
        bool operator==(const Shown&) const = default;
    };

    ReportNotes() = default;
    ReportNotes(std::initializer_list<std::string> notes) {
        for (const auto& note : notes) add(note);
    }

    // Adds `note`, met `times` times.
    void add(std::string note, std::uint64_t times = 1);
    // Counts notes that are not kept.
    void add_more(std::uint64_t count) { more_ += count; }
    // Whether `note` would be kept (or counted with a kept one) if it were added now.
    bool would_keep(const std::string& note) const;
    bool empty() const { return shown_.empty() && more_ == 0; }
    // The kept notes in the order they were first met, each with how often it came.
    const std::vector<Shown>& shown() const { return shown_; }
    // Notes met after the cap, not kept.
    std::uint64_t more() const { return more_; }
    // The kept notes' texts, in order (each once).
    std::vector<std::string> texts() const;

private:
    std::vector<Shown> shown_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t shown_bytes_ = 0;
    std::uint64_t more_ = 0;
};

struct ImportSummary {
    std::vector<BroughtProfile> brought;  // in writing order
    ReportNotes notes;                    // in the order the conversion met them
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
    // Each name remembers the last n it tried, so many profiles of one name cost no more
    // than one try each.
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
    std::unordered_map<std::string, std::uint64_t> next_number_;
    platform::BeforeReplace before_replace_;
};

// The report text of a run from `source` ("Stream Dock" or "Elgato Stream Deck").
std::string write_import_report(const ImportSummary& summary, std::string_view source,
                                const ShownPairs& shown);

}  // namespace corvanel::import
