/*
 * Builds a short list of application-data folders from environment variables, then looks under
 * each for the folder layout of another deck app. Both finders walk that list in order and return
 * the first folder present on disk, so the XDG location wins over the Wine one.
 */
#include "import/foreign_folders.h"

#include <system_error>

namespace corvanel::import {

namespace fs = std::filesystem;

namespace {

// An empty or relative value counts as unset, so callers fall back to their default under HOME.
std::optional<fs::path> absolute_variable(const platform::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
}

// With the error-code overload, a folder that is missing or can't be looked at gives false instead
// of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::vector<fs::path> roaming_folders(const platform::Environment& env) {
    std::vector<fs::path> folders;
    const auto home = absolute_variable(env, "HOME");
    if (auto config = absolute_variable(env, "XDG_CONFIG_HOME")) {
        folders.push_back(*config);
    } else if (home) {
        folders.push_back(*home / ".config");
    }
    auto prefix = absolute_variable(env, "WINEPREFIX");
    if (!prefix && home) prefix = *home / ".wine";
    const auto user = env.get("USER");
    // The user name becomes one path part; a slash, "." or ".." would lead out of that user's
    // folder.
    if (prefix && user && !user->empty() && user->find('/') == std::string::npos && *user != "." &&
        *user != "..") {
        folders.push_back(*prefix / "drive_c" / "users" / *user / "AppData" / "Roaming");
    }
    return folders;
}

std::optional<fs::path> find_stream_dock_folder(const platform::Environment& env) {
    for (const auto& roaming : roaming_folders(env)) {
        const fs::path folder = roaming / "HotSpot" / "StreamDock";
        if (is_folder(folder / "profiles")) return folder;
    }
    return std::nullopt;
}

std::optional<fs::path> find_elgato_profiles_folder(const platform::Environment& env) {
    for (const auto& roaming : roaming_folders(env)) {
        for (const char* name : {"ProfilesV3", "ProfilesV2"}) {
            const fs::path folder = roaming / "Elgato" / "StreamDeck" / name;
            if (is_folder(folder)) return folder;
        }
    }
    return std::nullopt;
}

}  // namespace corvanel::import
