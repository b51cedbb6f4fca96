#include "render/icons/app_icon.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/read_file.h"
#include "render/picture_file.h"

namespace corvanel::icons {
namespace {

namespace fs = std::filesystem;
using platform::DesktopIconPaths;
using platform::ini_value;

// Desktop entries and index.theme files are small; anything bigger is not one.
constexpr std::uintmax_t kMaxIniBytes = 1 << 20;
// Inherited themes deeper than this are a loop or a mistake.
constexpr int kMaxThemeDepth = 8;
constexpr std::string_view kIconExtensions[] = {".png", ".svg"};

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::string> read_ini(const fs::path& file) {
    auto bytes = platform::read_regular_file(file, kMaxIniBytes);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string lower_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The words of a command line: white space separates them, double quotes group them, and a
// backslash inside quotes escapes the next character (as desktop entries' Exec lines write
// them; commands typed into keys follow the same shape).
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
        } else if (c == '"') {
            quoted = in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// The program an Exec line starts, looking through an "env VAR=value" wrapper.
std::string exec_program(std::string_view exec) {
    auto words = split_words(exec);
    std::size_t i = 0;
    if (!words.empty() && fs::path(words[0]).filename() == "env") {
        i = 1;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-")))
            ++i;
    }
    return i < words.size() ? words[i] : std::string();
}

struct DesktopEntry {
    std::string id;  // "org.example.App" for applications/org/example/App.desktop
    std::string icon;
    std::string exec_program;
    std::string try_exec;
};

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file, std::string id) {
    const auto text = read_ini(file);
    if (!text) return std::nullopt;
    constexpr std::string_view group = "Desktop Entry";
    if (ini_value(*text, group, "Hidden").value_or("") == "true") return std::nullopt;
    DesktopEntry entry;
    entry.id = std::move(id);
    entry.icon = ini_value(*text, group, "Icon").value_or("");
    entry.exec_program = exec_program(ini_value(*text, group, "Exec").value_or(""));
    entry.try_exec = ini_value(*text, group, "TryExec").value_or("");
    return entry;
}

// A folder's modification time; none when there is no folder.
using FolderTime = std::optional<fs::file_time_type>;
FolderTime folder_time(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    const auto time = fs::last_write_time(folder, ec);
    if (ec) return std::nullopt;
    return time;
}

using DesktopEntries = std::vector<DesktopEntry>;

// What one look through the data folders found, with the modification time of every
// applications folder it looked in (and of those it found missing) as it was before the look.
// Adding, removing or renaming an entry changes its folder's time, so the look stays good
// while no folder's time changed.
struct EntryScan {
    std::vector<fs::path> data_dirs;
    std::vector<std::pair<fs::path, FolderTime>> folders;
    std::shared_ptr<const DesktopEntries> entries;

    bool current_for(const DesktopIconPaths& paths) const {
        if (!entries || data_dirs != paths.data_dirs) return false;
        return std::all_of(folders.begin(), folders.end(),
                           [](const auto& folder) { return folder_time(folder.first) == folder.second; });
    }
};

// Every desktop entry of the data folders, each id once: an entry in a more important folder
// hides one of the same id further down.
EntryScan scan_desktop_entries(const DesktopIconPaths& paths) {
    EntryScan scan;
    scan.data_dirs = paths.data_dirs;
    DesktopEntries entries;
    std::set<std::string> seen;
    for (const auto& data_dir : paths.data_dirs) {
        const auto apps = data_dir / "applications";
        scan.folders.emplace_back(apps, folder_time(apps));
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_directory(kind)) {
                scan.folders.emplace_back(it->path(), folder_time(it->path()));
                continue;
            }
            if (it->path().extension() == ".desktop" && is_file(it->path())) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto id = file.lexically_relative(apps).replace_extension().generic_string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.insert(id).second) continue;
            if (auto entry = read_desktop_entry(file, std::move(id))) entries.push_back(std::move(*entry));
        }
    }
    scan.entries = std::make_shared<const DesktopEntries>(std::move(entries));
    return scan;
}

// The desktop entries, read once and read again only when a folder they came from changed.
// Icon threads of many keys ask at once: the first reads, the others wait for its look.
std::shared_ptr<const DesktopEntries> desktop_entries(const DesktopIconPaths& paths) {
    // Kept for the life of the process, never destroyed: icon look-ups of threads that are
    // never joined may still read it while the process ends.
    static std::mutex mutex;
    static auto& kept = *new EntryScan;
    std::lock_guard lock(mutex);
    if (!kept.current_for(paths)) kept = scan_desktop_entries(paths);
    return kept.entries;
}

// How well an entry fits a program started with some arguments: 4 the program of the entry and
// the entry's id among the arguments (a launcher such as "flatpak run org.example.App" starts
// many entries' programs), 3 the same path, 2 the same program name, 1 an entry named after the
// program, 0 not at all.
int entry_fit(const DesktopEntry& entry, const fs::path& program, std::span<const std::string> args) {
    const auto name = program.filename();
    int fit = 0;
    for (const std::string& exec : {entry.exec_program, entry.try_exec}) {
        if (exec.empty()) continue;
        const fs::path p(exec);
        if (program.is_absolute() && p == program) fit = std::max(fit, 3);
        if (p.filename() == name) fit = std::max(fit, 2);
    }
    if (fit > 0 && std::find(args.begin(), args.end(), entry.id) != args.end()) return 4;
    if (fit == 0 && entry.id == name.string()) fit = 1;
    return fit;
}

// One folder of an icon theme, as its index.theme describes it.
struct ThemeDir {
    std::string path;
    std::string type;
    int size = 0;
    int min_size = 0;
    int max_size = 0;
    int threshold = 2;
};

struct IconTheme {
    std::string name;
    std::vector<ThemeDir> dirs;
    std::vector<std::string> inherits;
};

int to_int(const std::optional<std::string>& text, int fallback) {
    if (!text || text->empty()) return fallback;
    try {
        std::size_t used = 0;
        const int value = std::stoi(*text, &used);
        return used == text->size() ? value : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return items;
}

// A file's modification time; none when there is no such file.
FolderTime file_time(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return time;
}

// An icon theme as one look at the icon folders found it, with the times of the index.theme
// files it looked at (missing ones included): it stays good while none of them changed.
struct ThemeRead {
    std::vector<std::pair<fs::path, FolderTime>> files;
    std::shared_ptr<const IconTheme> theme;  // null: no such theme

    bool current() const {
        return std::all_of(files.begin(), files.end(),
                           [](const auto& file) { return file_time(file.first) == file.second; });
    }
};

ThemeRead read_icon_theme_files(const DesktopIconPaths& paths, const std::string& name) {
    ThemeRead read;
    for (const auto& base : paths.icon_dirs) {
        const auto file = base / name / "index.theme";
        read.files.emplace_back(file, file_time(file));
        const auto text = read_ini(file);
        if (!text) continue;
        const platform::IniText ini(*text);
        IconTheme theme;
        theme.name = name;
        theme.inherits = split_list(ini.value("Icon Theme", "Inherits").value_or(""));
        for (auto& dir : split_list(ini.value("Icon Theme", "Directories").value_or(""))) {
            ThemeDir d;
            d.size = to_int(ini.value(dir, "Size"), 0);
            if (d.size <= 0 || to_int(ini.value(dir, "Scale"), 1) != 1) continue;
            d.type = ini.value(dir, "Type").value_or("Threshold");
            d.min_size = to_int(ini.value(dir, "MinSize"), d.size);
            d.max_size = to_int(ini.value(dir, "MaxSize"), d.size);
            d.threshold = to_int(ini.value(dir, "Threshold"), 2);
            d.path = std::move(dir);
            theme.dirs.push_back(std::move(d));
        }
        read.theme = std::make_shared<const IconTheme>(std::move(theme));
        break;
    }
    return read;
}

// The icon theme `name`, read once and read again only when an index.theme it came from (or
// one that would come before it) changed: every program icon looks through the same themes.
std::shared_ptr<const IconTheme> read_icon_theme(const DesktopIconPaths& paths, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
    // Kept for the life of the process, as the desktop entries above.
    static std::mutex mutex;
    static auto& kept = *new std::map<std::pair<std::vector<fs::path>, std::string>, ThemeRead>;
    std::lock_guard lock(mutex);
    auto& read = kept[{paths.icon_dirs, name}];
    if (read.files.empty() || !read.current()) read = read_icon_theme_files(paths, name);
    return read.theme;
}

// How far a theme folder's icons are from the wanted size; 0 means they fit.
int size_distance(const ThemeDir& d, int size) {
    if (d.type == "Fixed") return std::abs(d.size - size);
    if (d.type == "Scalable") {
        if (size < d.min_size) return d.min_size - size;
        if (size > d.max_size) return size - d.max_size;
        return 0;
    }
    if (size < d.size - d.threshold) return d.size - d.threshold - size;
    if (size > d.size + d.threshold) return size - d.size - d.threshold;
    return 0;
}

// The icon's file directly in `folder` below one of the icon folders.
std::optional<fs::path> icon_file_in(const DesktopIconPaths& paths, const fs::path& folder,
                                     std::string_view icon) {
    for (const auto& base : paths.icon_dirs) {
        for (const auto ext : kIconExtensions) {
            auto file = base / folder / (std::string(icon) + std::string(ext));
            if (is_file(file)) return file;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_in_theme(const DesktopIconPaths& paths, const IconTheme& theme,
                                      std::string_view icon, int size) {
    std::optional<fs::path> best;
    int best_distance = INT_MAX;
    int best_size = 0;
    for (const auto& dir : theme.dirs) {
        const int distance = size_distance(dir, size);
        // Of two folders equally far away, the larger pictures scale down better.
        if (distance > best_distance || (distance == best_distance && dir.size <= best_size)) continue;
        if (auto file = icon_file_in(paths, fs::path(theme.name) / dir.path, icon)) {
            best = std::move(file);
            best_distance = distance;
            best_size = dir.size;
        }
    }
    return best;
}

std::optional<fs::path> find_in_theme_chain(const DesktopIconPaths& paths, const std::string& theme_name,
                                            std::string_view icon, int size, std::set<std::string>& visited,
                                            int depth) {
    if (depth > kMaxThemeDepth || !visited.insert(theme_name).second) return std::nullopt;
    const auto theme = read_icon_theme(paths, theme_name);
    if (!theme) return std::nullopt;
    if (auto found = find_in_theme(paths, *theme, icon, size)) return found;
    for (const auto& parent : theme->inherits) {
        if (parent == "hicolor") continue;  // searched last, once
        if (auto found = find_in_theme_chain(paths, parent, icon, size, visited, depth + 1)) return found;
    }
    return std::nullopt;
}

bool is_icon_file_name(const fs::path& p) {
    const auto ext = lower_ascii(p.extension().string());
    return std::find(std::begin(kIconExtensions), std::end(kIconExtensions), ext) !=
           std::end(kIconExtensions);
}

std::optional<fs::path> icon_of_entry(const DesktopIconPaths& paths, const DesktopEntry& entry) {
    if (entry.icon.empty()) return std::nullopt;
    return find_icon_by_name(paths, entry.icon);
}

}  // namespace

std::optional<fs::path> find_icon_by_name(const DesktopIconPaths& paths, std::string_view icon, int size) {
    if (icon.empty()) return std::nullopt;
    const fs::path as_path(icon);
    if (as_path.is_absolute()) {
        if (is_icon_file_name(as_path) && is_file(as_path)) return as_path;
        return std::nullopt;
    }
    // Old entries name icons with an extension; the name is what is before it.
    std::string name(icon);
    const auto ext = lower_ascii(as_path.extension().string());
    if (ext == ".png" || ext == ".svg" || ext == ".xpm") name = as_path.stem().string();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;

    std::set<std::string> visited;
    if (!paths.icon_theme.empty() && paths.icon_theme != "hicolor") {
        if (auto found = find_in_theme_chain(paths, paths.icon_theme, name, size, visited, 0)) return found;
    }
    if (auto found = find_in_theme_chain(paths, "hicolor", name, size, visited, 0)) return found;
    return icon_file_in(paths, fs::path(), name);
}

std::optional<fs::path> find_app_icon_file(const DesktopIconPaths& paths, std::string_view target) {
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
    if (target.empty()) return std::nullopt;

    std::error_code ec;
    const fs::path whole(target);
    if (whole.is_absolute() && fs::is_directory(whole, ec)) return find_icon_by_name(paths, "folder");
    if (whole.extension() == ".desktop" && is_file(whole)) {
        const auto entry = read_desktop_entry(whole, whole.stem().string());
        return entry ? icon_of_entry(paths, *entry) : std::nullopt;
    }

    // A path that exists is taken whole, spaces and all; anything else is a command line.
    fs::path program = whole;
    std::vector<std::string> args;
    if (!is_file(whole)) {
        auto words = split_words(target);
        if (words.empty()) return std::nullopt;
        program = words.front();
        args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    }
    if (program.filename().empty()) return std::nullopt;

    const DesktopEntry* best = nullptr;
    int best_fit = 0;
    const auto entries = desktop_entries(paths);
    for (const auto& entry : *entries) {
        const int fit = entry_fit(entry, program, args);
        if (fit > best_fit) {
            best = &entry;
            best_fit = fit;
        }
    }
    if (best != nullptr) {
        if (auto icon = icon_of_entry(paths, *best)) return icon;
    }
    return find_icon_by_name(paths, program.filename().string());
}

std::optional<render::Image> app_icon_image(const platform::DesktopIconLocations& locations,
                                            std::string_view target) {
    return app_icon_picture(locations, target).picture;
}

render::LoadedPicture app_icon_picture(const platform::DesktopIconLocations& locations, std::string_view target) {
    const auto file = find_app_icon_file(locations.paths(), target);
    if (!file) return {};
    auto loaded = render::load_picture_file(*file, kAppIconSize, kAppIconSize);
    if (!loaded.picture || loaded.picture->empty()) return {std::nullopt, loaded.for_now};
    return std::optional<render::Image>(render::to_rgba(std::move(*loaded.picture)));
}

}  // namespace corvanel::icons
