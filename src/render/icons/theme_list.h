#pragma once
// The themes list: "Dark", "Light", then the theme folders of "packs", shared by every deck
// task and editor command, and replaced whole on every reload.

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/color_scheme.h"
#include "render/icons/theme.h"

namespace corvanel::icons {

class ThemeList {
public:
    // Holds "Dark" and "Light" until the first reload. "Auto" follows `color_scheme`, a value
    // kept by whoever reads the desktop (the one-second watcher): a look-up never waits on
    // the desktop.
    explicit ThemeList(std::shared_ptr<const platform::SettableColorScheme> color_scheme);

    // Loads the packs folder (without holding the lock), puts the result in place of the whole
    // list and returns the problems for the caller to log, one line each.
    std::vector<std::string> reload(const std::filesystem::path& packs_folder);

    // Puts `themes` in place of the whole list.
    void replace(std::vector<ThemePtr> themes);

    // The theme of that name: the first whose name is equal under ASCII case folding. "Auto"
    // (in any ASCII case, nothing trimmed) is "Light" when the desktop prefers light and "Dark"
    // otherwise. None for "Plain" and for names no theme has.
    ThemePtr find(std::string_view name) const;

    // The names in list order with "Auto" third, after "Dark" and "Light".
    std::vector<std::string> names() const;

    // The themes in list order, for the editor's overview.
    std::vector<ThemePtr> themes() const;

private:
    std::shared_ptr<const platform::SettableColorScheme> color_scheme_;
    mutable std::shared_mutex mutex_;
    std::vector<ThemePtr> themes_;
};

// The process-wide themes list, made on first use. Its "Auto" follows `kept_color_scheme`.
ThemeList& theme_list();
// The desktop's light or dark preference as the process-wide list knows it: no preference
// until the one-second watcher stores what it read.
const std::shared_ptr<platform::SettableColorScheme>& kept_color_scheme();

// The process-wide list's operations.
std::vector<std::string> reload_themes(const std::filesystem::path& packs_folder);
// reload_themes, with every problem written to the log as a line of its own: what start-up, the
// packs folder watcher and the editor's theme commands do.
void reload_themes_and_log(const std::filesystem::path& packs_folder);
ThemePtr find_theme(std::string_view name);
std::vector<std::string> theme_names();

}  // namespace corvanel::icons
