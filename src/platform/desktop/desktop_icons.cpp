/*
 * Works out the folders to search for desktop entries and icons, and reads single settings from
 * INI-style text. `walk_ini` is the one parser: `ini_value` stops it at the first match, while
 * `IniText` lets it run to the end and keeps the entries for later look-ups. `gtk_setting` applies
 * `ini_value` to the user's file and then the system's, and `paths` uses it for the theme name.
 * Environment variables and files are read again on each call, so nothing is cached between calls.
 */
#include "platform/desktop/desktop_icons.h"

#include "platform/base/read_file.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
    // Dropping '\r' lets files with CRLF line ends parse like the others.
    const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r'; };
    while (!s.empty() && !not_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && !not_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> read_small_text(const fs::path& file) {
    // GTK settings files are a few lines; anything bigger is not one.
    auto bytes = read_regular_file(file, 1'000'000);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// An XDG base folder variable: its value when it is an absolute path, else the fallback.
fs::path xdg_dir(const std::optional<std::string>& value, const fs::path& fallback) {
    // A relative value counts as unset, so the result is relative only if the fallback is.
    if (value && !value->empty() && fs::path(*value).is_absolute()) return *value;
    return fallback;
}

}  // namespace

namespace {

// Calls `take` (group, key, value) for every entry of an INI-style text in order, until it
// returns true.
template <typename Take>
void walk_ini(std::string_view text, Take take) {
    std::string_view group;
    bool in_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // The last line may lack a '\n'; the rest is then set to empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // A header without its ']' closes the current group, so the entries after it are
            // skipped rather than credited to the group before. A lone "[" fails this test too,
            // which keeps `line.size() - 2` from wrapping below zero.
            in_group = line.back() == ']';
            if (in_group) group = line.substr(1, line.size() - 2);
            continue;
        }
        if (!in_group) continue;
        // Only the first '=' splits the line, so "a=b=c" gives the key "a" and the value "b=c".
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (take(group, trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) return;
    }
}

}  // namespace

std::optional<std::string> ini_value(std::string_view text, std::string_view group, std::string_view key) {
    std::optional<std::string> found;
    walk_ini(text, [&](std::string_view g, std::string_view k, std::string_view v) {
        if (g != group || k != key) return false;
        found.emplace(v);
        return true;
    });
    return found;
}

IniText::IniText(std::string_view text) {
    walk_ini(text, [&](std::string_view g, std::string_view k, std::string_view v) {
        auto at = groups_.find(g);
        if (at == groups_.end()) at = groups_.emplace(std::string(g), std::map<std::string, std::string, std::less<>>{}).first;
        // `emplace` leaves an existing key alone, which matches `ini_value` stopping at its first
        // hit. A group whose header appears twice is merged into one map.
        at->second.emplace(std::string(k), std::string(v));  // the first value of a key counts
        return false;
    });
}

std::optional<std::string> IniText::value(std::string_view group, std::string_view key) const {
    const auto g = groups_.find(group);
    if (g == groups_.end()) return std::nullopt;
    const auto k = g->second.find(key);
    if (k == g->second.end()) return std::nullopt;
    return k->second;
}

std::optional<std::string> gtk_setting(const Environment& env, std::string_view key) {
    const auto home = env.get("HOME");
    // Without HOME this is empty and the fallback below becomes the relative ".config"; the loop
    // then skips the user's file instead of looking in the working directory.
    const fs::path home_dir = home ? fs::path(*home) : fs::path();
    const auto config_home = xdg_dir(env.get("XDG_CONFIG_HOME"), home_dir / ".config");
    for (const fs::path& ini :
         {config_home / "gtk-3.0" / "settings.ini", fs::path("/etc/gtk-3.0/settings.ini")}) {
        if (!ini.is_absolute()) continue;
        if (const auto text = read_small_text(ini)) {
            // An empty value counts as not set, so "key=" in the user's file lets the system's
            // file decide.
            if (auto value = ini_value(*text, "Settings", key); value && !value->empty()) return value;
        }
    }
    return std::nullopt;
}

DesktopIconPaths XdgDesktopIconLocations::paths() const {
    DesktopIconPaths paths;
    const auto home_value = env_.get("HOME");
    const fs::path home = home_value && !home_value->empty() ? fs::path(*home_value) : fs::path();
    const bool has_home = home.is_absolute();

    // XDG_DATA_HOME can serve without a usable HOME. If it is relative as well, the fallback is
    // relative too and the check below drops it.
    if (has_home || env_.get("XDG_DATA_HOME")) {
        const auto data_home = xdg_dir(env_.get("XDG_DATA_HOME"), home / ".local" / "share");
        if (data_home.is_absolute()) paths.data_dirs.push_back(data_home);
    }
    const auto data_dirs = env_.get("XDG_DATA_DIRS");
    std::string_view list =
        data_dirs && !data_dirs->empty() ? std::string_view(*data_dirs) : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const fs::path dir(list.substr(0, colon));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        // Empty and relative parts are dropped: "/a::b:/c" adds "/a" and "/c".
        if (dir.is_absolute()) paths.data_dirs.push_back(dir);
    }

    if (has_home) paths.icon_dirs.push_back(home / ".icons");
    // Runs after `data_dirs` is complete, so the icon folders keep its order of importance.
    for (const auto& dir : paths.data_dirs) paths.icon_dirs.push_back(dir / "icons");
    paths.icon_dirs.emplace_back("/usr/share/pixmaps");

    // Without a setting GTK itself uses Adwaita.
    paths.icon_theme = gtk_setting(env_, "gtk-icon-theme-name").value_or("Adwaita");
    return paths;
}

}  // namespace corvanel::platform
