/*
 * Converts Stream Deck profiles, from a folder tree or an exported archive, into profiles for one
 * deck model. Both entry points end in convert_profiles, which finds the profile folders, gives
 * each a unique name, and then converts them one at a time. For each profile, plan_pages fixes the
 * order of the pages, convert_elgato_page turns a manifest into keys, and count_page adds the
 * outcome to the summary shared by the whole run. Links are settled last, since a key can point at
 * a page or profile whose new name isn't known while the key is converted.
 */
#include "import/elgato.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "import/foreign_json.h"
#include "import/key_mapping.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/archive/archive_unpack.h"
#include "profiles/profile_json.h"
#include "profiles/storage.h"

namespace corvanel::import {

namespace fs = std::filesystem;

namespace {

// The place in the string is the five-bit value, so the order matters: 0 gives "0", 10 gives "A"
// and 31 gives "V".
constexpr std::string_view kBase32Hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// A folder's id: its name without a trailing ".sdProfile".
std::string profile_folder_id(const fs::path& folder) {
    std::string name = folder.filename().string();
    if (name.ends_with(".sdProfile")) name.resize(name.size() - 10);
    return name;
}

bool has_profile_extension(const fs::path& folder) {
    const std::string name = folder.filename().string();
    const auto dot = name.rfind('.');
    // A name that is nothing but the extension, with its dot at 0, doesn't count as a profile.
    return dot != std::string::npos && dot != 0 &&
           ascii_lower(std::string_view(name).substr(dot)) == ".sdprofile";
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    // With the error code form, a path that can't be examined counts as no file instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

// The sub-folders of `folder` (links to folders left out), in directory order.
std::vector<fs::path> sub_folders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that can't be opened gives an empty list, and an error partway through ends the
    // walk with the folders found up to then.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Kept apart from `ec`, so that one entry whose type can't be read is skipped without
        // ending the walk.
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder passes it; the second test is what
        // keeps the search from leaving the tree or running in a circle.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
    }
    return out;
}

// Adds the profile folders below `folder` to `found`. A folder that is taken isn't searched
// further, so the pages inside a profile aren't mistaken for profiles. Called with depth 0 for the
// root, it looks at folders up to four levels below it: the call at depth 3 still checks its
// sub-folders but goes no deeper.
void find_profile_folders(const fs::path& folder, int depth, std::vector<fs::path>& found) {
    // Page folders can carry the same extension and a manifest of their own, so nothing directly
    // inside a folder named "Profiles" is taken as a profile.
    const bool inner_pages = folder.filename() == "Profiles";
    for (const auto& sub : sub_folders(folder)) {
        if (!inner_pages && has_profile_extension(sub) && is_file(sub / "manifest.json")) {
            found.push_back(sub);
        } else if (depth < 3) {
            find_profile_folders(sub, depth + 1, found);
        }
    }
}

// Where a profile's pages come from: its page folders in sorted order, then the profile
// folder itself.
struct Place {
    std::string id;
    fs::path path;
};

// One page to be made. `place` is an index into ProfilePlan::places, and several sources may share
// one place; `folder` says whether the page becomes a folder page.
struct PageSource {
    std::size_t place = 0;
    bool folder = false;
};

// The base32 form of a page id of 32 hexadecimal digits (dashes left out), or none.
std::optional<std::string> page_id_base32(std::string_view page_id) {
    std::string hex;
    for (char c : page_id) {
        if (c != '-') hex += c;
        // Stops as soon as there is one digit too many, so a very long id costs no more than a
        // short one.
        if (hex.size() > 32) return std::nullopt;
    }
    if (hex.size() != 32) return std::nullopt;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = base::ascii_hex_digit(hex[2 * i]);
        const int lo = base::ascii_hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    std::string encoded;
    // Holds bits not yet written in its low end; `bits` says how many count. At most 4 are left
    // over when the next 8 arrive, so 32 bits are plenty, and older ones may fall off the top. The
    // bytes FF 00 give 11111, 11100 and 00000, thus "VS0", with one bit left for the next byte.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            encoded += kBase32Hex[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // 128 bits make 25 full characters and 3 bits more; those are moved up by 2, with zeros below,
    // to give a 26th character.
    if (bits > 0) encoded += kBase32Hex[(buffer << (5 - bits)) & 31];
    return encoded;
}

// The first 25 characters of a folder name as the base32 comparison reads them: ASCII
// letters upper-cased, every "W" read as "V". None for a shorter name.
std::optional<std::string> folder_base32_key(std::string_view folder_name) {
    // 25 characters hold 125 bits of an id. The 26th would hold just the last three, and isn't
    // compared.
    if (folder_name.size() < 25) return std::nullopt;
    std::string key;
    for (char c : folder_name.substr(0, 25)) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        key += u == 'W' ? 'V' : u;
    }
    return key;
}

// For a page id, the first of a list of folder ids that `same_page_id` matches, found by
// two look-ups instead of a walk over the list.
class PageIdIndex {
public:
    // The first index added for a key stays, so folders have to be added in rising order of index
    // for find to give the first match. The base32 key is made only for names long enough to have
    // one.
    void add(std::string_view folder_id, std::size_t index) {
        by_name_.try_emplace(ascii_lower(folder_id), index);
        if (auto key = folder_base32_key(folder_id)) by_base32_.try_emplace(std::move(*key), index);
    }
    // Has to agree with same_page_id: a change to how one of them compares ids is needed in the
    // other too.
    std::optional<std::size_t> find(std::string_view page_id) const {
        if (page_id.empty()) return std::nullopt;
        std::optional<std::size_t> first;
        if (auto found = by_name_.find(ascii_lower(page_id)); found != by_name_.end()) first = found->second;
        if (auto encoded = page_id_base32(page_id)) {
            if (auto found = by_base32_.find(encoded->substr(0, 25)); found != by_base32_.end()) {
                // Both look-ups may hit, on different folders; the lower index wins, as it would
                // in a walk from the front.
                if (!first || found->second < *first) first = found->second;
            }
        }
        return first;
    }

private:
    std::unordered_map<std::string, std::size_t> by_name_;
    std::unordered_map<std::string, std::size_t> by_base32_;
};

// Names unique within a profile, ignoring case: the name, else "{} ({})" with the first n
// from 2 not taken. Each name remembers where its search stopped, so many pages of one
// name cost one try each.
class PageNames {
public:
    // For "Page", "page" and "PAGE" in turn it gives "Page", "page (2)" and "PAGE (3)": the three
    // share one lower-cased entry, while the spelling of each is kept.
    std::string take(const std::string& name) {
        const std::string lower = ascii_lower(name);
        std::string candidate = name;
        if (taken_.count(lower)) {
            // A reference into the map, so that counting up in the loop also saves where the next
            // search begins.
            auto& next = next_number_.try_emplace(lower, 2).first->second;
            do {
                candidate = fmt::format("{} ({})", name, next++);
            } while (taken_.count(ascii_lower(candidate)));
        }
        // The numbered name is taken as well: a later page really called "page (2)" becomes "page
        // (2) (2)".
        taken_.insert(ascii_lower(candidate));
        return candidate;
    }

private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, std::uint64_t> next_number_;
};

// The profile's page folders, the profile folder as the last place, and the page sources
// in the order the pages are made.
struct ProfilePlan {
    std::vector<Place> places;
    std::vector<PageSource> sources;
};

// Puts the profile's own keys first if its manifest holds any, then the pages its manifest lists,
// in that order, then the remaining page folders. With page folders A, B and C and a list of C, A,
// the sources are C and A as pages and B as a folder page.
ProfilePlan plan_pages(const fs::path& profile_folder, const json::Value& manifest) {
    ProfilePlan plan;
    std::vector<fs::path> page_folders = sub_folders(profile_folder / "Profiles");
    // Directory order isn't fixed, so sorting keeps the page order, and the numbers given to
    // unnamed pages, the same from run to run.
    std::sort(page_folders.begin(), page_folders.end());
    PageIdIndex folders;
    for (auto& folder : page_folders) {
        folders.add(profile_folder_id(folder), plan.places.size());
        // Values in braces are worked out from left to right, so the id is read before `folder` is
        // moved away.
        plan.places.push_back({profile_folder_id(folder), std::move(folder)});
    }
    const std::size_t own = plan.places.size();
    // The profile folder is added last and stays out of `folders`, so a listed id can't lead to
    // it. convert_profiles counts on it being the last place.
    plan.places.push_back({profile_folder_id(profile_folder), profile_folder});
    std::vector<bool> is_source(plan.places.size(), false);
    auto add = [&](std::size_t place, bool folder) {
        plan.sources.push_back({place, folder});
        is_source[place] = true;
    };
    // Either member is enough, even an empty one: it makes the profile folder a page of its own.
    if (member(&manifest, "Actions") != nullptr || member(&manifest, "Controllers") != nullptr) add(own, false);
    if (const json::Value* ids = member(member(&manifest, "Pages"), "Pages"); ids && ids->is_array()) {
        for (const auto& id : ids->as_array()) {
            if (!id.is_string()) continue;
            // An id listed twice makes two pages from the same folder, and an id without a folder
            // is passed over.
            if (auto found = folders.find(id.as_string())) add(*found, false);
        }
    }
    // Read before the loop, because add() makes `sources` grow: without any listed page, all the
    // page folders have to become plain pages, not just the first one.
    const bool listed = !plan.sources.empty();
    for (std::size_t place = 0; place < own; ++place) {
        if (!is_source[place]) add(place, listed);
    }
    return plan;
}

// The key entries of a page manifest: the "Actions" of every controller that isn't a
// knob's, or the manifest's own "Actions".
std::vector<const json::Value::Member*> key_entries(const json::Value& manifest) {
    std::vector<const json::Value::Member*> entries;
    auto add = [&](const json::Value* actions) {
        if (actions == nullptr || !actions->is_object()) return;
        for (const auto& m : actions->as_object()) entries.push_back(&m);
    };
    if (const json::Value* controllers = member(&manifest, "Controllers");
        controllers && controllers->is_array()) {
        for (const auto& controller : controllers->as_array()) {
            // A controller without a "Type" is different from "Encoder" too, so its keys are
            // taken.
            if (text_member(&controller, "Type") != "Encoder") add(member(&controller, "Actions"));
        }
    } else {
        add(member(&manifest, "Actions"));
    }
    return entries;
}

// Roughly what a page's keys take in the profile file.
std::uint64_t file_bytes(const profiles::Key& key) {
    json::Writer w(json::Writer::Style::Compact);
    profiles::write_key(w, key);
    // The file is indented: three times the compact form is more than it takes.
    return 3 * w.take().size();
}

// The most a converted profile may take: the largest profile file the program reads.
constexpr std::uint64_t kMaxConvertedProfileBytes = profiles::kMaxProfileFileBytes;

tl::expected<ConversionResult, std::string> convert_profiles(const fs::path& root,
                                                             const devices::DeviceDef& model,
                                                             const fs::path& data_folder,
                                                             std::set<std::string> reserved,
                                                             const std::vector<fs::path>& plugins,
                                                             const platform::BeforeReplace& before_replace);

}  // namespace

// Turns one page manifest into keys by position, together with counts and notes for the report. It
// gives no final page name and leaves links as they were found, since both depend on the other
// pages of the profile.
ElgatoPage convert_elgato_page(const json::Value& manifest, const devices::DeviceDef& model,
                               const fs::path& page_folder, const std::vector<fs::path>& plugin_folders,
                               const fs::path& data_folder) {
    ElgatoPage page;
    page.given_name = std::string(trim(text_member(&manifest, "Name").value_or("")));
    const auto rows = model.layout.rows;
    const auto cols = model.layout.cols;
    std::size_t kept_note_bytes = 0;
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> note_index;
    for (const auto* entry : key_entries(manifest)) {
        const auto position = parse_key_position(entry->name, rows, cols);
        // Positions that only display something can't hold a key, so they are counted together
        // with those outside the grid.
        if (!position || std::find(model.display_only.begin(), model.display_only.end(), *position) !=
                             model.display_only.end()) {
            ++page.past_edge;
            continue;
        }
        ConvertedKey converted = convert_foreign_key(entry->value, page_folder, plugin_folders, data_folder);
        ++(converted.ready ? page.ready : page.kept)[converted.label];
        if (converted.note) {
            // A page keeps no more notes than a report shows; the rest are only counted.
            auto at = std::make_pair(*position, std::move(*converted.note));
            // The same note for the same position, as when two controllers both fill it, raises
            // the count of the first instead of taking up another place.
            if (auto found = note_index.find(at); found != note_index.end()) {
                ++page.notes[found->second].times;
            } else if (page.notes.size() < ReportNotes::kMaxShownNotes &&
                       kept_note_bytes + at.second.size() <= ReportNotes::kMaxShownNoteBytes) {
                kept_note_bytes += at.second.size();
                // Has to come before the push_back: the size at this moment is the index the new
                // note will get.
                note_index.emplace(at, page.notes.size());
                page.notes.push_back({at.first, at.second, 1});
            } else {
                ++page.other_notes;
            }
        }
        // If two entries name the same position, the later one replaces the earlier.
        page.keys[*position] = std::move(converted.key);
    }
    return page;
}

namespace {

// Counts a converted page into the report as the page `page_name` of `profile_name`.
// Notes the report can no longer show are dropped from the page, so a page kept for
// later sources holds no more than the report does.
void count_page(ElgatoPage& page, const std::string& profile_name, const std::string& page_name,
                std::uint64_t cols, ImportSummary& summary) {
    for (const auto& [label, count] : page.ready) summary.ready[label] += count;
    for (const auto& [label, count] : page.kept) summary.kept[label] += count;
    // Holds the notes the conversion didn't keep, along with those an earlier call for the same
    // page dropped, so that the total stays right when the page is used again.
    summary.notes.add_more(page.other_notes);
    std::vector<ElgatoPage::Note> still_shown;
    for (auto& note : page.notes) {
        // Positions count from 0 along the rows, while the report counts from 1: position 7 on a
        // deck with 5 columns is row 2, column 3.
        std::string text = fmt::format("{}, {}, row {}, column {}: {}", profile_name, page_name,
                                       note.position / cols + 1, note.position % cols + 1, note.text);
        // Asked before adding, because the answer also decides whether the page keeps the note for
        // its next use.
        if (summary.notes.would_keep(text)) {
            summary.notes.add(std::move(text), note.times);
            still_shown.push_back(std::move(note));
        } else {
            summary.notes.add_more(note.times);
            page.other_notes += note.times;
        }
    }
    page.notes = std::move(still_shown);
    if (page.too_costly) {
        summary.notes.add(fmt::format("{}, {}: its manifest is larger than Corvanel reads, so its keys were left out",
                                      profile_name, page_name));
    }
    if (page.past_edge > 0) {
        summary.notes.add(fmt::format("{}, {}: {} keys sit past this deck's edge, so they were left out",
                                      profile_name, page_name, page.past_edge));
    }
}

}  // namespace

// True when the two are equal apart from case, or when the folder name begins with the base32 form
// of the page id. An empty page id matches nothing.
bool same_page_id(std::string_view folder_name, std::string_view page_id) {
    if (page_id.empty()) return false;
    if (base::equal_ascii_no_case(folder_name, page_id)) return true;
    const auto encoded = page_id_base32(page_id);
    const auto folder = folder_base32_key(folder_name);
    return encoded && folder && encoded->compare(0, 25, *folder) == 0;
}

tl::expected<ConversionResult, std::string> convert_elgato_profiles(
    const fs::path& root, const devices::DeviceDef& model, const fs::path& data_folder,
    std::set<std::string> reserved, const platform::BeforeReplace& before_replace) {
    std::vector<fs::path> plugins;
    // Plugins are looked for in the folder next to `root`. The root of a file system is its own
    // parent, so it has no such neighbour.
    if (root.has_parent_path() && root.parent_path() != root)
        plugins.push_back(root.parent_path() / "Plugins");
    return convert_profiles(root, model, data_folder, std::move(reserved), plugins, before_replace);
}

namespace {

struct ProfileEntry {
    fs::path folder;
    std::string name;
};

std::string too_costly_profile(const fs::path& folder) {
    return fmt::format("{}: its manifest is larger than Corvanel reads, so it wasn't brought across",
                       folder.filename().string());
}

// Works in two passes over the folders: the first reads names only, the second converts and
// writes. A profile whose manifest can't be read is left out and the rest go on, but failing to
// make the profiles folder or to write a profile ends the run with an error.
tl::expected<ConversionResult, std::string> convert_profiles(const fs::path& root,
                                                             const devices::DeviceDef& model,
                                                             const fs::path& data_folder,
                                                             std::set<std::string> reserved,
                                                             const std::vector<fs::path>& plugins,
                                                             const platform::BeforeReplace& before_replace) {
    std::vector<fs::path> folders;
    // When `root` is itself a profile it is the only one taken, and nothing below it is searched.
    if (is_file(root / "manifest.json")) {
        folders.push_back(root);
    } else {
        find_profile_folders(root, 0, folders);
    }
    if (folders.empty()) return tl::unexpected(std::string("No Stream Deck profiles were found there"));
    // Names are handed out in this order, so sorting decides which of two profiles with the same
    // name gets it unchanged.
    std::sort(folders.begin(), folders.end());

    ImportSummary summary;
    ProfileWriter writer(data_folder / "profiles", "Elgato - ", std::move(reserved), before_replace);
    if (auto made = writer.make_folder(); !made) return tl::unexpected(made.error());

    // Names first, so that switch-profile keys of any profile can point at any other. Only
    // the name is kept of each manifest: it is parsed when its profile is converted.
    std::vector<ProfileEntry> profiles;
    std::unordered_map<std::string, std::string> profile_ids;
    for (auto& folder : folders) {
        const auto given_name = read_json_file_name(folder / "manifest.json");
        if (!given_name) {
            // Only a manifest that is too large is mentioned in the report; one that fails in
            // another way is passed over silently.
            if (given_name.error() == ForeignJsonFault::TooCostly) summary.notes.add(too_costly_profile(folder));
            continue;
        }
        const std::string given_text = given_name->value_or("");
        const std::string_view given = trim(given_text);
        std::string name = writer.take_unique_name(given.empty() ? "Stream Deck" : std::string(given));
        // Kept in lower case, as the look-up for switch-profile keys further down is. If two
        // folders share an id, the later one is found.
        profile_ids.insert_or_assign(ascii_lower(profile_folder_id(folder)), name);
        profiles.push_back({std::move(folder), std::move(name)});
    }

    const auto cols = model.layout.cols;
    for (const auto& profile : profiles) {
        auto own_manifest = read_json_file(profile.folder / "manifest.json");
        if (!own_manifest) {
            // Changed since its name was read: passed over as it would have been then.
            if (own_manifest.error() == ForeignJsonFault::TooCostly)
                summary.notes.add(too_costly_profile(profile.folder));
            continue;
        }
        const ProfilePlan plan = plan_pages(profile.folder, *own_manifest);
        const std::size_t own = plan.places.size() - 1;
        // Numbers the sources, not the places: a link needs the page it opens, and that is the
        // index of a source. If a folder stands for several pages, links to it open the first.
        PageIdIndex source_ids;
        // How many pages are still to be made from each place; at zero its converted page can be
        // let go.
        std::vector<std::uint64_t> uses(plan.places.size(), 0);
        for (std::size_t s = 0; s < plan.sources.size(); ++s) {
            source_ids.add(plan.places[plan.sources[s].place].id, s);
            ++uses[plan.sources[s].place];
        }
        // The plan holds only paths and indexes, nothing that points into the manifest, so the
        // parsed tree can be freed early when no page needs it.
        if (uses[own] == 0) own_manifest = json::Value();

        // A folder that stands for several pages is read and converted once, and kept
        // until its last page is made.
        std::unordered_map<std::size_t, ElgatoPage> converted;
        PageNames page_names;
        std::vector<std::string> names;
        std::vector<profiles::Page> pages;
        // Links to other pages: (page, key position, source it opens).
        std::vector<std::tuple<std::size_t, std::uint64_t, std::size_t>> links;
        std::uint64_t plain_count = 0;
        std::uint64_t folder_count = 0;
        std::uint64_t profile_bytes = 0;
        std::uint64_t left_out = 0;
        // Until the loop stops, each source makes exactly one page, even when its manifest can't
        // be read. That keeps source s, names[s] and pages[s] in step, which the links rely on.
        for (std::size_t s = 0; s < plan.sources.size(); ++s) {
            const PageSource& source = plan.sources[s];
            const Place& place = plan.places[source.place];
            // Pages with a name of their own count too: if the third plain page is the first
            // without one, it is called "Page 3". Folder pages are counted separately.
            const std::uint64_t n = source.folder ? ++folder_count : ++plain_count;
            auto found = converted.find(source.place);
            if (found == converted.end()) {
                ElgatoPage page;
                if (source.place == own) {
                    page = convert_elgato_page(*own_manifest, model, place.path, plugins, data_folder);
                    // The own manifest isn't needed again: further pages from this place use the
                    // converted page, which stays until the last of them is made.
                    own_manifest = json::Value();
                } else if (auto manifest = read_json_file(place.path / "manifest.json")) {
                    page = convert_elgato_page(*manifest, model, place.path, plugins, data_folder);
                } else {
                    // The page is still made, without keys. A fault other than size leaves no
                    // note.
                    page.too_costly = manifest.error() == ForeignJsonFault::TooCostly;
                }
                for (const auto& [position, key] : page.keys) page.file_bytes += file_bytes(key);
                found = converted.emplace(source.place, std::move(page)).first;
            }
            ElgatoPage& done = found->second;
            const std::string given = done.given_name.empty()
                                          ? fmt::format("{} {}", source.folder ? "Folder" : "Page", n)
                                          : done.given_name;
            // A profile larger than the program reads back would be lost as a whole.
            const std::uint64_t page_bytes = done.file_bytes + given.size() + 64;
            // Checked before the name is taken and the page counted, so a page left out leaves no
            // trace in either. Stopping at source 7 of 10 leaves out three: 7, 8 and 9.
            if (profile_bytes + page_bytes > kMaxConvertedProfileBytes) {
                left_out = plan.sources.size() - s;
                break;
            }
            profile_bytes += page_bytes;
            names.push_back(page_names.take(given));
            count_page(done, profile.name, names.back(), cols, summary);

            profiles::Page page;
            page.name = names.back();
            page.folder = source.folder;
            // Copied and not moved, since the same converted page may be needed for a later
            // source.
            page.keys.insert(done.keys.begin(), done.keys.end());
            for (const auto& [position, key] : page.keys) {
                const auto* to_page =
                    key.action ? std::get_if<profiles::Action::Page>(&key.action->as_variant()) : nullptr;
                if (to_page == nullptr) continue;
                // At this point `to` still holds the id from the manifest. The page isn't in
                // `pages` yet, so the current size is the index it is about to get. An id that
                // matches no source is left alone.
                if (auto target = source_ids.find(to_page->to)) links.emplace_back(pages.size(), position, *target);
            }
            pages.push_back(std::move(page));
            // Has to be the last step: it destroys what `done` refers to.
            if (--uses[source.place] == 0) converted.erase(found);
        }
        if (left_out > 0) {
            summary.notes.add(fmt::format(
                "{}: {} more pages would make it larger than Corvanel reads, so they were left out",
                profile.name, left_out));
        }
        for (const auto& [page, position, target] : links) {
            profiles::Key& key = pages[page].keys[position];
            // A page left out of a profile that grew too large leaves the link as it was.
            if (target >= names.size()) continue;
            // Replaces the id with the page's final name, which may carry a number such as "(2)".
            std::get<profiles::Action::Page>(key.action->as_variant()).to = names[target];
            if (!key.glyph) key.glyph = "folder";
        }
        // A profile without a single page still gets written, with one empty page.
        if (pages.empty()) {
            profiles::Page page;
            page.name = "Page 1";
            pages.push_back(std::move(page));
        }
        // Looks up switch-profile keys by folder id, over all the profiles named in the first
        // pass, so a key may also point at a profile that is converted later.
        for (auto& page : pages) {
            for (auto& [position, key] : page.keys) {
                auto* link =
                    key.action ? std::get_if<profiles::Action::Profile>(&key.action->as_variant()) : nullptr;
                if (link == nullptr) continue;
                if (auto found = profile_ids.find(ascii_lower(link->name)); found != profile_ids.end()) {
                    link->name = found->second;
                } else {
                    // Assigning a new action destroys the one `link` points into, so `link`
                    // mustn't be used after this.
                    key.action = profiles::Action::Unsupported{"com.elgato.streamdeck.profile.switchprofile"};
                }
            }
        }
        // A failed write returns at once, before the report is written.
        if (auto written = writer.write(profile.name, model.id, std::move(pages), summary); !written) {
            return tl::unexpected(written.error());
        }
    }
    ConversionResult result;
    result.report = write_import_report(summary, "Elgato Stream Deck", {});
    result.written = summary.brought.size();
    return result;
}

}  // namespace

tl::expected<ConversionResult, std::string> convert_elgato_file(
    const fs::path& file, const fs::path& temp_parent, const devices::DeviceDef& model,
    const fs::path& data_folder, std::set<std::string> reserved,
    const platform::BeforeReplace& before_replace) {
    // The temporary folder has to stay alive until convert_profiles returns, because manifests and
    // pictures are read from it during the conversion.
    auto temp = platform::PrivateTempFolder::make(temp_parent, "corvanel-elgato-");
    if (!temp) return tl::unexpected(temp.error());
    auto unpacked = platform::unpack_archive(file, temp->path());
    if (!unpacked) {
        // The detail goes to the log alone; the caller gets a plain sentence chosen by the kind of
        // refusal.
        log::write_log_line(fmt::format("Couldn't unpack {}: {}", file.string(), unpacked.error().detail));
        // Each case must return. A new kind of refusal needs its own case here, or the code would
        // go on to convert an archive that was refused.
        switch (unpacked.error().refusal) {
            case platform::ArchiveRefusal::Unreadable:
                return tl::unexpected(std::string("That file couldn't be opened as a Stream Deck profile"));
            case platform::ArchiveRefusal::Escapes:
                return tl::unexpected(
                    std::string("That profile holds links to other places, or folders nested deeper than any "
                                "Stream Deck export, so "
                                "it wasn't brought across"));
            case platform::ArchiveRefusal::TooLarge:
                return tl::unexpected(
                    std::string("That file holds more, or larger, files than any Stream Deck export, so it "
                                "wasn't brought across"));
        }
    }
    // An unpacked file brings its own pictures: nothing beside the temporary folder is searched.
    return convert_profiles(temp->path(), model, data_folder, std::move(reserved), {}, before_replace);
}

}  // namespace corvanel::import
