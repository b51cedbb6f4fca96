/*
 * Keeps the notes of an import run within bounds, names and saves its profiles, and lays out the
 * report. A profile's name has to come from `take_unique_name` before `write`, because `write`
 * doesn't check for clashes itself. `write` adds each saved profile to the summary, and
 * `write_import_report` reads that summary once the conversion has filled it.
 */
#include "import/summary.h"

#include <fmt/format.h>

#include "platform/base/linux_wording.h"
#include "profiles/storage.h"

namespace corvanel::import {

namespace fs = std::filesystem;

ProfileWriter::ProfileWriter(fs::path profiles_folder, std::string file_prefix, std::set<std::string> taken,
                             platform::BeforeReplace before_replace)
    : folder_(std::move(profiles_folder)),
      prefix_(std::move(file_prefix)),
      taken_(std::move(taken)),
      before_replace_(std::move(before_replace)) {}

tl::expected<void, std::string> ProfileWriter::make_folder() const {
    return platform::make_store_folder(folder_);
}

void ReportNotes::add(std::string note, std::uint64_t times) {
    if (times == 0) return;
    // Looked up before the limits are checked, so a kept note goes on being counted after they are
    // reached.
    if (auto found = index_.find(note); found != index_.end()) {
        shown_[found->second].times += times;
        return;
    }
    if (!would_keep(note)) {
        // Counts occurrences, not different texts: one dropped note met three times adds 3.
        more_ += times;
        return;
    }
    shown_bytes_ += note.size();
    // The size and the index entry are taken while `note` still holds its text; the next line
    // moves it away. `shown_.size()` is the place it is about to get.
    index_.emplace(note, shown_.size());
    shown_.push_back({std::move(note), times});
}

bool ReportNotes::would_keep(const std::string& note) const {
    if (index_.count(note)) return true;
    // A long note can be refused and a shorter one still kept later: with 44 bytes left, 45 don't
    // fit but 44 do.
    return shown_.size() < kMaxShownNotes && shown_bytes_ + note.size() <= kMaxShownNoteBytes;
}

std::vector<std::string> ReportNotes::texts() const {
    std::vector<std::string> out;
    for (const auto& note : shown_) out.push_back(note.text);
    return out;
}

std::string ProfileWriter::take_unique_name(const std::string& name) {
    // Taken names are never given back, so a number once refused stays refused and the
    // search goes on from where it last stopped.
    std::string candidate = name;
    // Numbering starts at 2 because the first profile has the plain name. Three profiles called
    // "Work" become "Work", "Work (2)" and "Work (3)", the last found at its first number as
    // `next` is 3 by then.
    auto& next = next_number_.try_emplace(name, 2).first->second;
    if (taken_.count(candidate) || files_.count(file_for(candidate))) {
        do {
            candidate = fmt::format("{} ({})", name, next++);
        } while (taken_.count(candidate) || files_.count(file_for(candidate)));
    }
    taken_.insert(candidate);
    files_.insert(file_for(candidate));
    return candidate;
}

// The result depends only on the name and the fixed folder and prefix, so `write` reaches the same
// path that `take_unique_name` reserved. The 200 bytes cover the stem alone, without prefix and
// ".json".
fs::path ProfileWriter::file_for(const std::string& name) const {
    std::string stem = profiles::sanitize_file_name(name);
    // A long name keeps its start and its end, so the " (2)" that tells two names apart stays.
    constexpr std::size_t kHeadBytes = 180;
    constexpr std::size_t kTailBytes = 20;
    if (stem.size() > kHeadBytes + kTailBytes) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so this steps back to the byte
        // that starts it.
        auto on_boundary = [&](std::size_t at) {
            while (at > 0 && at < stem.size() && (static_cast<unsigned char>(stem[at]) & 0xC0) == 0x80) --at;
            return at;
        };
        const std::size_t head = on_boundary(kHeadBytes);
        // The head's end moves back and the tail's start moves forward, so the cut can only get
        // shorter than 200 bytes. A 250-byte ASCII stem keeps bytes 0 to 179 and 230 to 249.
        std::size_t tail = stem.size() - kTailBytes;
        while (tail < stem.size() && (static_cast<unsigned char>(stem[tail]) & 0xC0) == 0x80) ++tail;
        stem = stem.substr(0, head) + stem.substr(tail);
    }
    return folder_ / (prefix_ + stem + ".json");
}

tl::expected<void, std::string> ProfileWriter::write(const std::string& unique_name,
                                                     const std::string& device,
                                                     std::vector<profiles::Page> pages,
                                                     ImportSummary& summary) const {
    profiles::Profile profile;
    profile.name = unique_name;
    profile.device = device;
    profile.pages = std::move(pages);
    const fs::path file = file_for(unique_name);
    // Returning here keeps a profile that failed to save out of `brought`, and so out of the
    // report.
    if (auto saved = profiles::save_profile_file(file, profile, before_replace_); !saved) return saved;
    std::uint64_t keys = 0;
    for (const auto& page : profile.pages) keys += page.keys.size();
    summary.brought.push_back({unique_name, profile.pages.size(), keys});
    return {};
}

namespace {

// Characters of UTF-8 text: every byte that doesn't continue a sequence.
std::size_t character_count(std::string_view text) {
    // "Büro" has 5 bytes but counts as 4, since the second byte of "ü" is skipped.
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Pads by characters rather than bytes so that accented labels line up too. A label of 12
// characters gets 28 spaces; one of 40 or more gets none and isn't cut.
void append_count_lines(std::string& out, const std::map<std::string, std::uint64_t>& counts) {
    for (const auto& [label, count] : counts) {
        out += "  ";
        out += label;
        for (std::size_t n = character_count(label); n < 40; ++n) out += ' ';
        out += fmt::format("{:>4}\n", count);
    }
}

std::uint64_t total(const std::map<std::string, std::uint64_t>& counts) {
    std::uint64_t sum = 0;
    for (const auto& [label, count] : counts) sum += count;
    return sum;
}

}  // namespace

std::string write_import_report(const ImportSummary& summary, std::string_view source,
                                const ShownPairs& shown) {
    std::string out = fmt::format("Corvanel: import from {}\n", source);
    out += fmt::format("{}'s own files weren't changed.\n\n", source);
    out += platform::linux_wording::kImportedProfilesHeading;
    out += '\n';
    for (const auto& entry : summary.brought) {
        bool showing = false;
        // The name alone is enough to find the shown profile, as names are unique within a run.
        for (const auto& pair : shown) showing = showing || pair.second == entry.name;
        out += fmt::format("  {}: {} pages, {} keys{}\n", entry.name, entry.pages, entry.keys,
                           showing ? "  (now showing)" : "");
    }
    // This line appears even with 0 keys, while the sections after it are left out when empty.
    out += fmt::format("\nReady to use: {} keys\n", total(summary.ready));
    append_count_lines(out, summary.ready);
    if (!summary.kept.empty()) {
        out += fmt::format(
            "\nKept with their icons, marked with an amber dot, until Corvanel supports them: {} keys\n",
            total(summary.kept));
        append_count_lines(out, summary.kept);
    }
    if (!summary.notes.empty()) {
        out += "\nPlease check:\n";
        for (const auto& note : summary.notes.shown()) {
            if (note.times == 1) {
                out += fmt::format("  {}\n", note.text);
            } else {
                out += fmt::format("  {} ({} times)\n", note.text, note.times);
            }
        }
        if (summary.notes.more() > 0) out += fmt::format("  and {} more\n", summary.notes.more());
    }
    if (!summary.unmatched_devices.empty()) {
        std::string list;
        // Counts of 3 for "A" and 1 for "B" give "A (3), B (1)" and a total of 4 profiles.
        for (const auto& [device, count] : summary.unmatched_devices) {
            if (!list.empty()) list += ", ";
            list += fmt::format("{} ({})", device, count);
        }
        out += fmt::format("\nNot brought across: {} profiles for decks Corvanel doesn't know yet: {}.\n",
                           total(summary.unmatched_devices), list);
        out += "Stream Dock installs these for every deck it supports.\n";
    }
    return out;
}

}  // namespace corvanel::import
