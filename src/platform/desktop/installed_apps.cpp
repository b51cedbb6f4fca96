/*
 * Walks the "applications" folder of each data folder in turn and turns the desktop entries found
 * there into name and path pairs. Each file first gets an id from its place below that folder, and
 * only the first file with a given id is read and checked. Nothing is kept between calls, so each
 * listing asks for the data folders and reads the disk again.
 */
#include "platform/desktop/installed_apps.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/base/read_file.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries are a few kilobytes; anything bigger is not one.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;
// Entries sit at most a few folders below "applications"; deeper trees are not walked.
constexpr int kMaxEntryDepth = 4;

class DesktopEntryApps final : public InstalledApps {
public:
    explicit DesktopEntryApps(std::shared_ptr<const DesktopIconLocations> locations)
        : locations_(std::move(locations)) {}

    std::vector<InstalledApp> list() override {
        std::vector<InstalledApp> apps;
        std::set<std::string> seen;
        for (const auto& data_dir : locations_->paths().data_dirs) {
            const auto folder = data_dir / "applications";
            std::vector<fs::path> files;
            // A folder that is missing or can't be opened sets `ec` and the loop body never runs;
            // an error midway ends the walk but keeps the files found so far.
            std::error_code ec;
            // Links to entries are fine (distributions link them), links to folders are not walked.
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                // Files directly in the folder have depth 0, so entries down to depth 4, four
                // subfolders below, are still collected.
                if (it.depth() >= kMaxEntryDepth) it.disable_recursion_pending();
                if (it->path().extension() == ".desktop") files.push_back(it->path());
            }
            // Sorting settles which file wins when two in one folder share an id, whatever order
            // the file system lists them in: "a/b.desktop" sorts before "a-b.desktop", and both
            // become "a-b.desktop".
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                auto id = file.lexically_relative(folder).generic_string();
                std::replace(id.begin(), id.end(), '/', '-');
                // The id is claimed before the entry is read, so a hidden or unreadable entry
                // still masks the same id in later data folders. That is how a user's own entry
                // can switch off a system one.
                if (!seen.insert(id).second) continue;
                if (auto app = read_entry(file)) apps.push_back(std::move(*app));
            }
        }
        return apps;
    }

private:
    static std::optional<InstalledApp> read_entry(const fs::path& file) {
        const auto bytes = read_regular_file(file, kMaxEntryBytes);
        if (!bytes) return std::nullopt;
        const std::string text(bytes->begin(), bytes->end());
        constexpr std::string_view group = "Desktop Entry";
        // A missing key reads as empty text, so an entry without a Type is dropped, while one
        // without NoDisplay or Hidden stays.
        if (ini_value(text, group, "Type").value_or("") != "Application") return std::nullopt;
        if (ini_value(text, group, "NoDisplay").value_or("") == "true") return std::nullopt;
        if (ini_value(text, group, "Hidden").value_or("") == "true") return std::nullopt;
        auto name = ini_value(text, group, "Name");
        if (!name || name->empty()) return std::nullopt;
        return InstalledApp{std::move(*name), file.string()};
    }

    std::shared_ptr<const DesktopIconLocations> locations_;
};

}  // namespace

std::shared_ptr<InstalledApps> make_desktop_entry_apps(std::shared_ptr<const DesktopIconLocations> locations) {
    return std::make_shared<DesktopEntryApps>(std::move(locations));
}

}  // namespace corvanel::platform
