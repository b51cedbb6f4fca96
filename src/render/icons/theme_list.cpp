/*
 * Keeps the current themes behind a reader-writer lock and answers look-ups by name, with one
 * process-wide list behind the free functions. A reload builds the new list first and then swaps
 * it in, so readers see the old list or the new one whole. Themes are handed out as shared
 * pointers, so one already found stays usable after a reload.
 */
#include "render/icons/theme_list.h"

#include <mutex>

#include "log/log.h"
#include "render/icons/text.h"
#include "render/icons/theme_pack.h"

namespace corvanel::icons {

ThemeList::ThemeList(std::shared_ptr<const platform::SettableColorScheme> color_scheme)
    : color_scheme_(std::move(color_scheme)), themes_(builtin_themes()) {}

std::vector<std::string> ThemeList::reload(const std::filesystem::path& packs_folder) {
    auto loaded = load_themes(packs_folder);
    replace(std::move(loaded.themes));
    return std::move(loaded.problems);
}

void ThemeList::replace(std::vector<ThemePtr> themes) {
    {
        std::unique_lock lock(mutex_);
        themes_.swap(themes);
    }
    // The old list's references are dropped here, outside the lock.
}

ThemePtr ThemeList::find(std::string_view name) const {
    if (equal_ascii_no_case(name, "auto")) {
        // Without a colour scheme object, "Auto" means "Dark".
        const bool light = color_scheme_ && color_scheme_->color_scheme() == platform::ColorScheme::light;
        // "Auto" is turned into a real theme name and then searched like any other, so it gives
        // null if the list put in by replace lacks that theme.
        name = light ? "Light" : "Dark";
    }
    std::shared_lock lock(mutex_);
    for (const auto& theme : themes_) {
        if (equal_ascii_no_case(theme->name, name)) return theme;
    }
    return nullptr;
}

std::vector<std::string> ThemeList::names() const {
    std::vector<std::string> names;
    {
        std::shared_lock lock(mutex_);
        // The extra place is for "Auto", so inserting it needs no new allocation.
        names.reserve(themes_.size() + 1);
        for (const auto& theme : themes_) names.push_back(theme->name);
    }
    // The minimum guards lists shorter than two, which replace accepts: with one theme "Auto"
    // comes second, and with none it stands alone.
    names.insert(names.begin() + std::min<std::size_t>(2, names.size()), "Auto");
    return names;
}

std::vector<ThemePtr> ThemeList::themes() const {
    std::shared_lock lock(mutex_);
    // This copies the pointers while the lock is held, so the caller can walk the result without
    // it.
    return themes_;
}

ThemeList& theme_list() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are never
    // joined, may still read the themes while the process ends.
    static auto& list = *new ThemeList(kept_color_scheme());
    return list;
}

const std::shared_ptr<platform::SettableColorScheme>& kept_color_scheme() {
    // The pointer is made once and shared, so what is stored through it is what the process-wide
    // list reads for "Auto".
    static const auto& scheme = *new std::shared_ptr<platform::SettableColorScheme>(
        std::make_shared<platform::SettableColorScheme>());
    return scheme;
}

std::vector<std::string> reload_themes(const std::filesystem::path& packs_folder) {
    return theme_list().reload(packs_folder);
}

void reload_themes_and_log(const std::filesystem::path& packs_folder) {
    for (const auto& problem : reload_themes(packs_folder)) log::write_log_line(problem);
}

ThemePtr find_theme(std::string_view name) {
    return theme_list().find(name);
}

std::vector<std::string> theme_names() {
    return theme_list().names();
}

}  // namespace corvanel::icons
