/*
 * Resolves the data and log folders from the environment, with the user database as the last
 * source for the home folder. Both XDG lookups go through `base`, which returns a root or an
 * error, and each then appends its own subfolders. Paths are only put together here: no folder is
 * created or checked for existence.
 */
#include "platform/base/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

// An absolute path from an environment value, or nothing when the value is unset,
// empty or relative.
std::optional<fs::path> absolute_value(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

// Keeps a reference to `env`, which must therefore outlive this object.
XdgKnownFolders::XdgKnownFolders(const Environment& env, HomeLookup account_home)
    : env_(env), account_home_(std::move(account_home)) {}

std::optional<fs::path> XdgKnownFolders::account_home_folder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` gives -1 when the system names no size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user with no entry gives a return of 0 with `found` left null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the text is copied into a path before the buffer goes.
    fs::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

tl::expected<fs::path, std::string> XdgKnownFolders::base(std::string_view var,
                                                          const fs::path& fallback) const {
    if (auto dir = absolute_value(env_, var)) return *dir;
    auto home = absolute_value(env_, "HOME");
    // Asked only when HOME gave nothing usable; an empty `account_home_` skips the lookup.
    if (!home && account_home_) home = account_home_();
    if (!home) return tl::unexpected(std::string("Couldn't find the home folder"));
    // With HOME=/home/ann and `fallback` .config this gives /home/ann/.config; a value found in
    // `var` is returned without `fallback`.
    return *home / fallback;
}

tl::expected<fs::path, std::string> XdgKnownFolders::data_folder() const {
    return base("XDG_CONFIG_HOME", ".config").map([](fs::path p) { return p / "Corvanel"; });
}

tl::expected<fs::path, std::string> XdgKnownFolders::log_folder() const {
    return base("XDG_STATE_HOME", fs::path(".local") / "state").map([](fs::path p) {
        return p / "Corvanel" / "logs";
    });
}

tl::expected<fs::path, std::string> FixedKnownFolders::data_folder() const {
    if (data_.empty()) return tl::unexpected(std::string("Couldn't find the data folder"));
    return data_;
}

tl::expected<fs::path, std::string> FixedKnownFolders::log_folder() const {
    if (log_.empty()) return tl::unexpected(std::string("Couldn't find the log folder"));
    return log_;
}

}  // namespace corvanel::platform
