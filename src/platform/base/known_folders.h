#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/base/environment.h"

namespace corvanel::platform {

// Where the program keeps its own files.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // Settings, profiles, deck models, theme packs and the other stores.
    virtual tl::expected<std::filesystem::path, std::string> data_folder() const = 0;
    // The folder of "corvanel.log" and its rotated copies.
    virtual tl::expected<std::filesystem::path, std::string> log_folder() const = 0;
};

// The XDG base directories: the data folder is $XDG_CONFIG_HOME/Corvanel (by default
// ~/.config/Corvanel), the log folder $XDG_STATE_HOME/Corvanel/logs (by default
// ~/.local/state/Corvanel/logs). An XDG value that is empty or not an absolute path is
// ignored, as the XDG rules ask. The home folder is $HOME, else the account's entry in
// the user database.
class XdgKnownFolders final : public KnownFolders {
public:
    using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

    explicit XdgKnownFolders(const Environment& env, HomeLookup account_home = account_home_folder);

    tl::expected<std::filesystem::path, std::string> data_folder() const override;
    tl::expected<std::filesystem::path, std::string> log_folder() const override;

    // The home folder recorded for the current user in the user database.
    static std::optional<std::filesystem::path> account_home_folder();

private:
    tl::expected<std::filesystem::path, std::string> base(std::string_view var,
                                                          const std::filesystem::path& fallback) const;

    const Environment& env_;
    HomeLookup account_home_;
};

// Fixed folders for tests; an empty path makes that folder unobtainable.
class FixedKnownFolders final : public KnownFolders {
public:
    FixedKnownFolders(std::filesystem::path data, std::filesystem::path log)
        : data_(std::move(data)), log_(std::move(log)) {}

    tl::expected<std::filesystem::path, std::string> data_folder() const override;
    tl::expected<std::filesystem::path, std::string> log_folder() const override;

private:
    std::filesystem::path data_;
    std::filesystem::path log_;
};

}  // namespace corvanel::platform
