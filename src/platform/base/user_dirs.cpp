/*
 * Finds one key in the desktop's folder list and returns the absolute path it names, filling in a
 * leading $HOME. The first well-formed line decides, even when its value is unusable.
 */
#include "platform/base/user_dirs.h"

#include <sstream>

#include "platform/base/read_file.h"

namespace corvanel::platform {

std::optional<std::filesystem::path> pictures_folder(const std::filesystem::path& config_home, const Environment& env) {
    const auto text = read_regular_file_bytes(config_home / "user-dirs.dirs", 64 * 1024);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=\"";
    for (std::string line; std::getline(in, line);) {
        // The length check keeps the opening quote from passing as the closing one.
        if (!line.starts_with(kKey) || !line.ends_with('"') || line.size() < kKey.size() + 1) continue;
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with("$HOME")) {
            const auto home = env.get("HOME");
            if (!home || home->empty() || home->front() != '/') return std::nullopt;
            // "$HOME/Pics" with HOME "/home/u" gives "/home/u/Pics".
            value = *home + value.substr(5);
        }
        if (value.empty() || value.front() != '/') return std::nullopt;
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace corvanel::platform
