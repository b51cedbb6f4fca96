#include "import/elgato.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "import/foreign_json.h"
#include "import/key_mapping.h"
#include "platform/archive_unpack.h"

namespace corvanel::import {

namespace fs = std::filesystem;

namespace {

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
    return dot != std::string::npos && dot != 0 &&
           ascii_lower(std::string_view(name).substr(dot)) == ".sdprofile";
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The sub-folders of `folder` (links to folders left out), in directory order.
std::vector<fs::path> sub_folders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
    }
    return out;
}

void find_profile_folders(const fs::path& folder, int depth, std::vector<fs::path>& found) {
    const bool inner_pages = folder.filename() == "Profiles";
    for (const auto& sub : sub_folders(folder)) {
        if (!inner_pages && has_profile_extension(sub) && is_file(sub / "manifest.json")) {
            found.push_back(sub);
        } else if (depth < 3) {
            find_profile_folders(sub, depth + 1, found);
        }
    }
}

struct PageSource {
    std::string id;
    fs::path path;
    bool folder = false;
};

struct ElgatoProfile {
    fs::path folder;
    json::Value manifest;
    std::string name;
};

// Name unique within a profile, ignoring case.
std::string unique_page_name(const std::string& name, std::vector<std::string>& taken_lower) {
    auto taken = [&](const std::string& n) {
        return std::find(taken_lower.begin(), taken_lower.end(), ascii_lower(n)) != taken_lower.end();
    };
    std::string candidate = name;
    for (std::uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", name, n);
    taken_lower.push_back(ascii_lower(candidate));
    return candidate;
}

std::vector<PageSource> page_sources(const ElgatoProfile& profile) {
    std::vector<fs::path> page_folders = sub_folders(profile.folder / "Profiles");
    std::sort(page_folders.begin(), page_folders.end());
    std::vector<PageSource> sources;
    auto is_source = [&](const fs::path& path) {
        return std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.path == path; });
    };
    if (member(&profile.manifest, "Actions") != nullptr ||
        member(&profile.manifest, "Controllers") != nullptr) {
        sources.push_back({profile_folder_id(profile.folder), profile.folder, false});
    }
    if (const json::Value* ids = member(member(&profile.manifest, "Pages"), "Pages");
        ids && ids->is_array()) {
        for (const auto& id : ids->as_array()) {
            if (!id.is_string()) continue;
            for (const auto& folder : page_folders) {
                if (same_page_id(profile_folder_id(folder), id.as_string())) {
                    sources.push_back({profile_folder_id(folder), folder, false});
                    break;
                }
            }
        }
    }
    const bool listed = !sources.empty();
    for (const auto& folder : page_folders) {
        if (!is_source(folder)) sources.push_back({profile_folder_id(folder), folder, listed});
    }
    return sources;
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
            if (text_member(&controller, "Type") != "Encoder") add(member(&controller, "Actions"));
        }
    } else {
        add(member(&manifest, "Actions"));
    }
    return entries;
}

tl::expected<ConversionResult, std::string> convert_profiles(const fs::path& root,
                                                             const devices::DeviceDef& model,
                                                             const fs::path& data_folder,
                                                             std::set<std::string> reserved,
                                                             const std::vector<fs::path>& plugins,
                                                             const platform::BeforeReplace& before_replace);

}  // namespace

bool same_page_id(std::string_view folder_name, std::string_view page_id) {
    if (page_id.empty()) return false;
    if (core::equal_ascii_no_case(folder_name, page_id)) return true;
    std::string hex;
    for (char c : page_id) {
        if (c != '-') hex += c;
    }
    if (hex.size() != 32) return false;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = core::ascii_hex_digit(hex[2 * i]);
        const int lo = core::ascii_hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    std::string encoded;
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
    if (bits > 0) encoded += kBase32Hex[(buffer << (5 - bits)) & 31];
    std::string folder;
    for (char c : folder_name) {
        char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        folder += u == 'W' ? 'V' : u;
    }
    if (folder.size() < 25) return false;
    return folder.compare(0, 25, encoded, 0, 25) == 0;
}

tl::expected<ConversionResult, std::string> convert_elgato_profiles(
    const fs::path& root, const devices::DeviceDef& model, const fs::path& data_folder,
    std::set<std::string> reserved, const platform::BeforeReplace& before_replace) {
    std::vector<fs::path> plugins;
    if (root.has_parent_path() && root.parent_path() != root)
        plugins.push_back(root.parent_path() / "Plugins");
    return convert_profiles(root, model, data_folder, std::move(reserved), plugins, before_replace);
}

namespace {

tl::expected<ConversionResult, std::string> convert_profiles(const fs::path& root,
                                                             const devices::DeviceDef& model,
                                                             const fs::path& data_folder,
                                                             std::set<std::string> reserved,
                                                             const std::vector<fs::path>& plugins,
                                                             const platform::BeforeReplace& before_replace) {
    std::vector<fs::path> folders;
    if (is_file(root / "manifest.json")) {
        folders.push_back(root);
    } else {
        find_profile_folders(root, 0, folders);
    }
    if (folders.empty()) return tl::unexpected(std::string("No Stream Deck profiles were found there"));
    std::sort(folders.begin(), folders.end());

    ImportSummary summary;
    ProfileWriter writer(data_folder / "profiles", "Elgato - ", std::move(reserved), before_replace);
    if (auto made = writer.make_folder(); !made) return tl::unexpected(made.error());

    std::vector<ElgatoProfile> profiles;
    for (const auto& folder : folders) {
        auto manifest = read_json_file(folder / "manifest.json");
        if (manifest) profiles.push_back({folder, std::move(*manifest), {}});
    }
    std::map<std::string, std::string> profile_ids;
    for (auto& profile : profiles) {
        const std::string_view given = trim(text_member(&profile.manifest, "Name").value_or(""));
        profile.name = writer.take_unique_name(given.empty() ? "Stream Deck" : std::string(given));
        profile_ids[ascii_lower(profile_folder_id(profile.folder))] = profile.name;
    }

    const auto rows = model.layout.rows;
    const auto cols = model.layout.cols;
    for (const auto& profile : profiles) {
        const std::vector<PageSource> sources = page_sources(profile);
        std::vector<std::string> names;
        std::vector<std::string> taken_lower;
        std::uint64_t plain_count = 0;
        std::uint64_t folder_count = 0;
        std::vector<profiles::Page> pages;
        // Names first, so keys of any page can point at any other.
        std::vector<std::optional<json::Value>> manifests;
        for (const auto& source : sources) {
            const std::uint64_t n = source.folder ? ++folder_count : ++plain_count;
            std::optional<json::Value> manifest = source.path == profile.folder
                                                      ? std::optional<json::Value>(profile.manifest)
                                                      : read_json_file(source.path / "manifest.json");
            const std::string_view given =
                trim(text_member(manifest ? &*manifest : nullptr, "Name").value_or(""));
            const std::string name = given.empty()
                                         ? fmt::format("{} {}", source.folder ? "Folder" : "Page", n)
                                         : std::string(given);
            names.push_back(unique_page_name(name, taken_lower));
            manifests.push_back(std::move(manifest));
        }
        for (std::size_t s = 0; s < sources.size(); ++s) {
            profiles::Page page;
            page.name = names[s];
            page.folder = sources[s].folder;
            std::uint64_t past_edge = 0;
            const std::vector<const json::Value::Member*> entries =
                manifests[s] ? key_entries(*manifests[s]) : std::vector<const json::Value::Member*>{};
            for (const auto* entry : entries) {
                const auto position = parse_key_position(entry->name, rows, cols);
                if (!position || std::find(model.display_only.begin(), model.display_only.end(), *position) !=
                                     model.display_only.end()) {
                    ++past_edge;
                    continue;
                }
                const std::string prefix = fmt::format("{}, {}, row {}, column {}", profile.name, page.name,
                                                       *position / cols + 1, *position % cols + 1);
                profiles::Key key = convert_imported_key(entry->value, sources[s].path, plugins, data_folder,
                                                         summary, prefix);
                if (auto* to_page = key.action
                                        ? std::get_if<profiles::Action::Page>(&key.action->as_variant())
                                        : nullptr) {
                    for (std::size_t t = 0; t < sources.size(); ++t) {
                        if (same_page_id(sources[t].id, to_page->to)) {
                            to_page->to = names[t];
                            if (!key.glyph) key.glyph = "folder";
                            break;
                        }
                    }
                }
                page.keys[*position] = std::move(key);
            }
            if (past_edge > 0) {
                summary.notes.push_back(
                    fmt::format("{}, {}: {} keys sit past this deck's edge, so they were left out",
                                profile.name, page.name, past_edge));
            }
            pages.push_back(std::move(page));
        }
        if (pages.empty()) {
            profiles::Page page;
            page.name = "Page 1";
            pages.push_back(std::move(page));
        }
        for (auto& page : pages) {
            for (auto& [position, key] : page.keys) {
                auto* link =
                    key.action ? std::get_if<profiles::Action::Profile>(&key.action->as_variant()) : nullptr;
                if (link == nullptr) continue;
                if (auto found = profile_ids.find(ascii_lower(link->name)); found != profile_ids.end()) {
                    link->name = found->second;
                } else {
                    key.action = profiles::Action::Unsupported{"com.elgato.streamdeck.profile.switchprofile"};
                }
            }
        }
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
    auto temp = platform::PrivateTempFolder::make(temp_parent, "corvanel-elgato-");
    if (!temp) return tl::unexpected(temp.error());
    auto unpacked = platform::unpack_archive(file, temp->path());
    if (!unpacked) {
        core::write_log_line(fmt::format("Couldn't unpack {}: {}", file.string(), unpacked.error().detail));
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
