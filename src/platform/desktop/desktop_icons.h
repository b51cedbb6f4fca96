#pragma once
// Where the desktop keeps its program entries (".desktop" files) and icon themes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/environment.h"

namespace corvanel::platform {

struct DesktopIconPaths {
    // Base folders of desktop entries and icons, most important first: $XDG_DATA_HOME, then
    // each folder of $XDG_DATA_DIRS. Entries live in "applications" below each.
    std::vector<std::filesystem::path> data_dirs;
    // Base folders of icon themes, most important first: ~/.icons, "icons" below each data
    // folder, then /usr/share/pixmaps. Unthemed icons may sit directly in them.
    std::vector<std::filesystem::path> icon_dirs;
    // The desktop's icon theme by its folder name ("Adwaita"); empty when unknown. The
    // fallback theme "hicolor" is always searched after it.
    std::string icon_theme;
};

// A GTK setting from the user's settings.ini ($XDG_CONFIG_HOME/gtk-3.0), else the system's
// (/etc/gtk-3.0); none when neither names it.
std::optional<std::string> gtk_setting(const Environment& env, std::string_view key);

class DesktopIconLocations {
public:
    virtual ~DesktopIconLocations() = default;
    virtual DesktopIconPaths paths() const = 0;
};

// The XDG base directories of the signed-in user, read from the environment, and the icon
// theme named by GTK's settings.ini (the user's, then the system's), else GTK's own default.
class XdgDesktopIconLocations final : public DesktopIconLocations {
public:
    explicit XdgDesktopIconLocations(const Environment& env) : env_(env) {}
    DesktopIconPaths paths() const override;

private:
    const Environment& env_;
};

// Fixed folders for tests, usually a fixture tree in a temporary folder.
class FixedDesktopIconLocations final : public DesktopIconLocations {
public:
    explicit FixedDesktopIconLocations(DesktopIconPaths paths) : paths_(std::move(paths)) {}
    DesktopIconPaths paths() const override { return paths_; }

private:
    DesktopIconPaths paths_;
};

// The value of `key` in the group `group` of an INI-style text (GTK's settings.ini, desktop
// entries, index.theme): "key=value" lines, "[group]" headers, "#" comments. White space
// around the key and the value is ignored. None when the group or key is absent.
std::optional<std::string> ini_value(std::string_view text, std::string_view group, std::string_view key);

// Every value of an INI-style text, read in one pass, for a text asked for many keys (an
// icon theme's index.theme has hundreds of groups): `value` answers as `ini_value` does.
class IniText {
public:
    explicit IniText(std::string_view text);
    std::optional<std::string> value(std::string_view group, std::string_view key) const;

private:
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> groups_;
};

}  // namespace corvanel::platform
