/*
 * Turns the ".sdProfile" folders below a Stream Dock folder into profile files, and answers with
 * the report and the profiles to show. Settings and plugin folders are gathered first; then the
 * profile folders are listed, sorted, matched to a deck model and converted page by page. One
 * `ProfileWriter` hands out the names and saves the files, while one `ImportSummary` collects what
 * the report is written from at the end. A profile whose manifest can't be read or whose device
 * has no model is recorded and passed over, but a failed listing or save ends the run.
 */
#include "import/stream_dock.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "import/foreign_json.h"
#include "import/key_mapping.h"
#include "json/utf8.h"
#include "platform/base/read_file.h"
#include "profiles/storage.h"

namespace corvanel::import {

namespace fs = std::filesystem;

namespace {

// What the app's settings file says: the profile folders it shows and the device model of
// the deck it has selected.
struct DockSettings {
    std::set<std::string> shown_folders;
    std::string selected_device;
};

// Settings that can't be read or aren't UTF-8 come back empty. The import still goes on then, only
// without profiles to show.
DockSettings read_dock_settings(const fs::path& file) {
    DockSettings settings;
    auto bytes = platform::read_regular_file_bytes(file, 1u << 20);
    if (!bytes || !json::is_valid_utf8(*bytes)) return settings;
    bool device_seen = false;
    std::string_view text = *bytes;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a line closed by a newline loses its '\r'; one at the very end of the file stays in
        // the value.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("sdProfileName=")) settings.shown_folders.emplace(line.substr(14));
        // Shown folders add up over all lines, but the first "Device=" line wins, even with
        // nothing after the "=".
        if (!device_seen && line.starts_with("Device=")) {
            settings.selected_device = std::string(line.substr(7));
            device_seen = true;
        }
        // The last line has no newline. Without this break, `end + 1` would wrap to 0, nothing
        // would be removed and the loop wouldn't end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return settings;
}

// The program folders: the environment's, else, for a Stream Dock folder inside a Wine
// prefix, the prefix's own "Program Files (x86)" and "Program Files".
std::vector<fs::path> program_folders(const fs::path& folder, const platform::Environment& env) {
    std::vector<fs::path> roots;
    for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
        if (const auto root = env.get(variable); root && !root->empty()) roots.emplace_back(*root);
    }
    if (!roots.empty()) return roots;
    // Climbs from the folder towards the root, so the nearest "drive_c" counts:
    // "/w/drive_c/users/u" gives "/w/drive_c/Program Files (x86)" and its sibling.
    for (fs::path drive = folder; drive.has_relative_path(); drive = drive.parent_path()) {
        if (drive.filename() == "drive_c") return {drive / "Program Files (x86)", drive / "Program Files"};
    }
    return roots;
}

// The Stream Dock folder's own plugins come first, then those of matching program folders. A root
// that can't be listed is skipped without an error, and the folders returned aren't checked to
// exist.
std::vector<fs::path> plugin_folders(const fs::path& folder, const platform::Environment& env) {
    std::vector<fs::path> folders{folder / "plugins"};
    for (const auto& root : program_folders(folder, env)) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = ascii_lower(it->path().filename().string());
            if (name.starts_with("stream dock") || name.starts_with("streamdock")) {
                folders.push_back(it->path() / "plugins");
            }
        }
    }
    return folders;
}

// A saved profile that the settings list as shown. Several may share a model; the end of the
// conversion keeps one for each.
struct ShownCandidate {
    std::string model;
    std::string profile;
    bool device_matches = false;
};

}  // namespace

tl::expected<ConversionResult, std::string> convert_stream_dock_profiles(
    const fs::path& folder, const std::vector<devices::SharedDeviceDef>& models, const fs::path& data_folder,
    const platform::Environment& env, const platform::BeforeReplace& before_replace) {
    ImportSummary summary;
    const DockSettings settings = read_dock_settings(folder / "config" / "StreamDockConfig.ini");
    const auto plugins = plugin_folders(folder, env);

    // No names are taken at the start, so names are unique within this run only.
    ProfileWriter writer(data_folder / "profiles", "Stream Dock - ", {}, before_replace);
    if (auto made = writer.make_folder(); !made) return tl::unexpected(made.error());

    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder / "profiles", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.extension() == ".sdProfile" && name.string() != ".sdProfile") entries.push_back(it->path());
    }
    // Covers a failure to open the folder as well as one in the middle of listing it, so a partial
    // list isn't converted.
    if (ec) return tl::unexpected(fmt::format("Couldn't read Stream Dock's profiles: {}", ec.message()));
    // Directory order is unspecified. Sorting settles which of two equal names stays plain and
    // which gets " (2)", and which shown profile comes first.
    std::sort(entries.begin(), entries.end());

    std::vector<ShownCandidate> candidates;
    for (const auto& entry : entries) {
        const std::string folder_name = entry.filename().string();
        const auto manifest = read_json_file(entry / "manifest.json");
        if (!manifest) {
            summary.notes.add(fmt::format("{}: its manifest.json couldn't be read", folder_name));
            continue;
        }
        const std::string device(text_member(&*manifest, "DeviceUUID").value_or("unknown"));
        const devices::DeviceDef* model = nullptr;
        // When two models list the same device text, the earlier one in `models` is used.
        for (const auto& candidate : models) {
            const auto& names = candidate->stream_dock_models;
            if (std::find(names.begin(), names.end(), device) != names.end()) {
                model = candidate.get();
                break;
            }
        }
        // Leaving before `take_unique_name` keeps a profile that is left out from using up a name.
        if (model == nullptr) {
            ++summary.unmatched_devices[device];
            continue;
        }
        const std::string_view given = trim(text_member(&*manifest, "Name").value_or(""));
        const std::string name = writer.take_unique_name(given.empty() ? "Stream Dock" : std::string(given));

        std::vector<std::string> page_ids;
        if (const json::Value* pages = member(member(&*manifest, "Pages"), "Pages");
            pages && pages->is_array()) {
            for (const auto& id : pages->as_array()) {
                if (id.is_string()) page_ids.push_back(id.as_string());
            }
        }
        // With no usable page ids the profile folder itself becomes the only page, through the `id
        // == folder_name` case below, so a profile has at least one page.
        if (page_ids.empty()) page_ids.push_back(folder_name);

        std::vector<profiles::Page> pages;
        for (std::size_t n = 1; n <= page_ids.size(); ++n) {
            const std::string& id = page_ids[n - 1];
            profiles::Page page;
            page.name = fmt::format("Page {}", n);
            std::optional<fs::path> page_folder;
            if (id == folder_name) {
                page_folder = entry;
            } else if (profiles::is_plain_file_name(id) && id.find('\\') == std::string::npos) {
                // The id is text from the manifest, so it is joined to the path only as one plain
                // name. Other ids leave `page_folder` unset and end as an empty page.
                page_folder = entry / "profiles" / id;
            }
            const auto page_manifest = page_folder ? read_json_file(*page_folder / "manifest.json")
                                                   : tl::unexpected(ForeignJsonFault::Unreadable);
            if (!page_manifest) {
                // The empty page is still added, so later pages keep their numbers: if the second
                // of three is missing, the third remains "Page 3".
                summary.notes.add(fmt::format("{}, page {}: missing, brought across empty", name, n));
            } else if (const json::Value* actions = member(&*page_manifest, "Actions");
                       actions != nullptr && actions->is_object()) {
                const auto cols = model->layout.cols;
                // This `entry` is one action and hides the outer `entry`, the profile folder.
                for (const auto& entry : actions->as_object()) {
                    const auto position = parse_key_position(entry.name, model->layout.rows, cols);
                    if (!position) continue;
                    // Positions count from 0 along the rows, the report from 1: with 5 columns,
                    // position 7 is row 2, column 3.
                    const std::string prefix = fmt::format("{}, page {}, row {}, column {}", name, n,
                                                           *position / cols + 1, *position % cols + 1);
                    page.keys[*position] = convert_imported_key(entry.value, *page_folder, plugins,
                                                                data_folder, summary, prefix);
                }
            }
            pages.push_back(std::move(page));
        }
        if (auto written = writer.write(name, model->id, std::move(pages), summary); !written) {
            return tl::unexpected(written.error());
        }
        // The settings are matched by the whole folder name, extension included, not by the
        // profile's name. This comes after the save, so only written profiles can be shown.
        if (!settings.shown_folders.empty() && settings.shown_folders.count(folder_name)) {
            candidates.push_back({model->id, name, settings.selected_device == device});
        }
    }

    // Profiles of the selected deck move to the front, and each group keeps its folder order. The
    // loop below takes the first candidate of a model: if "Home" and "Work" share one and only
    // "Work" matches the selected deck, "Work" is shown.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const auto& c) { return c.device_matches; });
    ConversionResult result;
    for (const auto& candidate : candidates) {
        const bool model_taken = std::any_of(result.shown.begin(), result.shown.end(),
                                             [&](const auto& pair) { return pair.first == candidate.model; });
        if (!model_taken) result.shown.emplace_back(candidate.model, candidate.profile);
    }
    result.report = write_import_report(summary, "Stream Dock", result.shown);
    result.written = summary.brought.size();
    return result;
}

}  // namespace corvanel::import
