#include "profiles/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include "base/fnv1a.h"
#include "base/keyed_locks.h"
#include "json/file_name.h"
#include "json/utf8.h"
#include "platform/base/read_file.h"
#include "profiles/profile_json.h"

namespace corvanel::profiles {

// The starter profile's text, compiled in from resources/profiles/starter.json.
extern const std::array<std::string_view, 1> kStarterProfileFiles;

namespace fs = std::filesystem;

namespace {

class NoPluginActions final : public PluginActionMap {
public:
    std::optional<Action> map_plugin_action(std::string_view) const override { return std::nullopt; }
};

// Both are never destroyed: the program's watcher threads run until the process ends and
// may read them while it exits.
std::shared_ptr<const PluginActionMap> no_plugin_actions_ptr() {
    static const auto* none = new std::shared_ptr<const PluginActionMap>(std::make_shared<const NoPluginActions>());
    return *none;
}

std::atomic<std::shared_ptr<const PluginActionMap>>& installed_map() {
    static auto* map = new std::atomic<std::shared_ptr<const PluginActionMap>>(no_plugin_actions_ptr());
    return *map;
}

// Replaces each key's own unsupported action by the mapped one, when there is one.
void map_unsupported_actions(Profile& profile, const PluginActionMap& mapping) {
    for (auto& page : profile.pages) {
        for (auto& [position, key] : page.keys) {
            if (!key.action) continue;
            const auto* unsupported = std::get_if<Action::Unsupported>(&key.action->as_variant());
            if (unsupported == nullptr) continue;
            if (auto mapped = mapping.map_plugin_action(unsupported->from)) key.action = std::move(*mapped);
        }
    }
}

// A usable profile from one file, or the error text for its load message.
tl::expected<Profile, std::string> read_profile_file(const fs::path& path) {
    auto text = platform::read_text_file(path, kMaxProfileFileBytes);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto profile = profile_from_text(*text);
    if (!profile) return tl::unexpected(std::move(profile.error()));
    if (profile->pages.empty()) return tl::unexpected(std::string("has no pages"));
    profile->stamp = content_stamp(*text);
    return profile;
}

// Saves of one target share a temporary file, so they take turns; a save of another file
// never waits for them. Never destroyed, as the program's threads may save while it exits.
base::KeyedLocks::Hold hold_saves_of(const fs::path& path) {
    static auto* locks = new base::KeyedLocks;
    return locks->hold(path.lexically_normal().native());
}

}  // namespace

const PluginActionMap& no_plugin_actions() {
    return *no_plugin_actions_ptr();
}

std::shared_ptr<const PluginActionMap> installed_plugin_actions() {
    return installed_map().load();
}

void install_plugin_actions(std::shared_ptr<const PluginActionMap> map) {
    installed_map().store(map ? std::move(map) : no_plugin_actions_ptr());
}

std::vector<fs::path> list_profile_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An entry that can't be read ends the listing with what was found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (json::has_json_extension(path.filename().native())) files.push_back(path);
    }
    // All paths share the folder, so this orders them by the bytes of their names.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return files;
}

std::vector<Profile> load_profiles(const fs::path& folder, const std::vector<Profile>& previous,
                                   std::vector<std::string>& messages, const PluginActionMap& mapping) {
    std::vector<Profile> result;
    for (const auto& path : list_profile_files(folder)) {
        const std::string file = path.filename().native();
        auto profile = read_profile_file(path);
        if (profile) {
            profile->file = file;
            map_unsupported_actions(*profile, mapping);
            result.push_back(std::move(*profile));
            continue;
        }
        const auto kept =
            std::find_if(previous.begin(), previous.end(), [&](const Profile& p) { return p.file == file; });
        const bool has_kept = kept != previous.end();
        messages.push_back(fmt::format("{}: {}{}", json::lossy_utf8(file), profile.error(),
                                       has_kept ? " (using the last version that worked)" : ""));
        if (has_kept) result.push_back(clone_profile(*kept));
    }
    return result;
}

tl::expected<void, std::string> save_profile_file(const fs::path& path, const Profile& profile,
                                                  const platform::BeforeReplace& before_replace) {
    auto text = profile_to_text(profile);
    if (!text) return tl::unexpected(std::move(text.error()));
    // Making a large profile's text takes a while: on the file writer, that is its save
    // getting on as much as the disk's part.
    platform::write_got_on();
    const auto hold = hold_saves_of(path);
    // Saved only as long as the load reads it again: a larger file would go from the list
    // at the next start.
    return platform::save_file_to_read_back(
        path, *text, {kMaxProfileFileBytes, fmt::format("The profile {}", profile.name)}, before_replace);
}

std::string content_stamp(std::string_view bytes) {
    return fmt::format("{}-{:016x}", bytes.size(), base::fnv1a_64(bytes));
}

std::string written_stamp(const Profile& profile) {
    auto text = profile_to_text(profile);
    return text ? content_stamp(*text) : std::string();
}

tl::expected<std::string, std::string> profile_file_stamp(const fs::path& path) {
    return platform::read_regular_file_bytes(path, kMaxProfileFileBytes).map(content_stamp);
}

std::string_view starter_profile_text() {
    return kStarterProfileFiles[0];
}

Profile starter_profile() {
    const std::string_view text = starter_profile_text();
    auto profile = profile_from_text(text);
    // The embedded text is checked by the tests: it is always a profile.
    if (!profile) return Profile{};
    profile->file = "starter.json";
    profile->stamp = content_stamp(text);
    return std::move(*profile);
}

void write_starter_profile(platform::FileWriter& files, const fs::path& folder) {
    fs::path target = folder / "starter.json";
    platform::FileWriter::Options options;
    options.prepare = [folder, named = target.string()]() -> platform::WriteOutcome {
        if (auto made = platform::make_store_folder(folder); !made)
            return tl::unexpected(fmt::format("Couldn't save {}: {}", named, made.error()));
        return {};
    };
    options.check = [target]() -> platform::WriteOutcome {
        std::error_code error;
        if (fs::symlink_status(target, error).type() != fs::file_type::not_found)
            return tl::unexpected(std::string("a file of that name is there already"));
        return {};
    };
    files.replace(std::move(target), std::string(starter_profile_text()), std::move(options));
}

std::string sanitize_file_name(std::string_view text) {
    // The replaced characters are ASCII, and a byte below 0x80 is never part of a longer
    // UTF-8 sequence, so replacing bytes keeps every other character whole.
    static constexpr std::string_view kReplaced("<>:\"/\\|?*\0", 10);
    std::string name(text);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return kReplaced.find(c) != std::string_view::npos; }, '_');
    if (name.empty() || name == ".") return "_";
    if (name == "..") return "__";
    return name;
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace corvanel::profiles
