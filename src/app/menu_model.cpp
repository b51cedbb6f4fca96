/*
 * Turns the shared state into the tray icon's tree of items and its tooltip, and resolves a
 * clicked profile item back to its profile. build_tray_menu gathers the state under the main lock
 * and passes it to menu_items, which takes no lock itself and builds a fresh tree from small item
 * makers. The ids written here are the contract with on_menu_event, which picks the action from
 * their prefix and reads the rest as a number, a switch position, a version or a profile, so the
 * two must change together.
 */
#include "app/menu_model.h"

#include <fmt/format.h>

#include "platform/base/linux_wording.h"

namespace corvanel::app {

namespace {

using platform::TrayItem;
using Kind = platform::TrayItem::Kind;

TrayItem normal(std::string id, std::string text, bool enabled = true) {
    return {Kind::Normal, std::move(id), std::move(text), enabled, false, {}};
}
TrayItem check(std::string id, std::string text, bool checked) {
    return {Kind::Check, std::move(id), std::move(text), true, checked, {}};
}
// A submenu without children is greyed out, as "Profile" is while the profile list is empty. The
// check reads `children` before they are moved away.
TrayItem submenu(std::string text, std::vector<TrayItem> children) {
    const bool enabled = !children.empty();
    return {Kind::Submenu, {}, std::move(text), enabled, false, std::move(children)};
}
TrayItem separator() { return {Kind::Separator, {}, {}, true, false, {}}; }

constexpr std::string_view kProfilePrefix = "profile:";

// Names are joined in the order of the map's keys, not of the names: keys "a" and "b" with names
// "Desk" and "Amp" give "Desk, Amp".
std::string status_line(const std::map<std::string, std::string>& decks) {
    if (decks.empty()) return "No deck plugged in";
    std::string line;
    for (const auto& [key, name] : decks) {
        if (!line.empty()) line += ", ";
        line += name;
    }
    return line;
}

// The update item: installing the pending version, or a check.
TrayItem update_item(const UpdateLabel& update) {
    // A pending version wins over the last check's note, which isn't shown while an install is on
    // offer.
    if (update.pending_version)
        return normal(update_install_item_id(*update.pending_version),
                      fmt::format("Restart to update to {}", *update.pending_version));
    return normal(std::string(kCheckForUpdatesItem),
                  update.note ? fmt::format("Check for updates ({})", *update.note) : "Check for updates");
}

// A switch: its id says what a click sets it to, the opposite of what it shows.
TrayItem switch_item(std::string_view id, std::string text, bool on) {
    return check(fmt::format("{}:{}", id, on ? "off" : "on"), std::move(text), on);
}

}  // namespace

std::string update_install_item_id(std::string_view version) {
    return fmt::format("{}{}", kInstallUpdatePrefix, version);
}

std::string profile_item_id(const profiles::Profile& profile) {
    return fmt::format("{}{}/{}", kProfilePrefix, profile.file, profile.name);
}

// The pointer leads into `list`, so it holds only while the list is unchanged; on_menu_event
// copies what it needs before it changes anything.
const profiles::Profile* profile_of_item(const std::vector<profiles::Profile>& list, std::string_view id) {
    if (!id.starts_with(kProfilePrefix)) return nullptr;
    id.remove_prefix(kProfilePrefix.size());
    // A profile's file is a plain name without a slash, so the first one ends it.
    const auto slash = id.find('/');
    if (slash == std::string_view::npos) return nullptr;
    const auto file = id.substr(0, slash);
    // Later slashes stay in the name: "profile:a.json/Games/Racing" gives file "a.json" and name
    // "Games/Racing".
    const auto name = id.substr(slash + 1);
    for (const auto& profile : list) {
        if (profile.file == file && profile.name == name) return &profile;
    }
    return nullptr;
}

std::vector<TrayItem> menu_items(const core::MainBlock& main, const UpdateLabel& update) {
    std::vector<TrayItem> profiles;
    for (const auto& profile : main.profile_list) {
        // The tick is decided per device, so profiles of different devices can be ticked at the
        // same time.
        const auto* shown = main.shown_profile(profile.device);
        profiles.push_back(check(profile_item_id(profile), profile.name, shown != nullptr && shown->name == profile.name));
    }
    std::vector<TrayItem> brightness;
    // A brightness other than these four, such as 60, leaves every entry unticked.
    for (const int level : {25, 50, 75, 100})
        brightness.push_back(check(fmt::format("brightness:{}", level), fmt::format("{}%", level), main.brightness == level));
    std::vector<TrayItem> sleep{
        switch_item("sleep-lock", std::string(platform::linux_wording::kWhileLocked), main.sleep_when_locked),
        separator()};
    for (const std::uint32_t minutes : {0u, 5u, 10u, 30u, 60u}) {
        sleep.push_back(check(fmt::format("sleep:{}", minutes),
                              minutes == 0 ? std::string("Not when idle") : fmt::format("After {} minutes idle", minutes),
                              main.sleep_minutes == minutes));
    }

    std::vector<TrayItem> items;
    // Disabled because it only informs: on_menu_event has no branch for "status".
    items.push_back(normal("status", status_line(main.connected_decks), false));
    if (main.stream_dock_exe) items.push_back(normal("quit-stream-dock", "Stream Dock is also running: quit it"));
    items.push_back(normal("open", "Open editor"));
    items.push_back(separator());
    items.push_back(submenu("Profile", std::move(profiles)));
    items.push_back(submenu("Brightness", std::move(brightness)));
    items.push_back(submenu("Deck sleeps", std::move(sleep)));
    items.push_back(separator());
    items.push_back(switch_item("autostart", std::string(platform::linux_wording::kStartWithSession),
                                main.start_with_windows));
    items.push_back(switch_item("auto-update", "Update automatically", main.auto_update));
    items.push_back(update_item(update));
    items.push_back(separator());
    items.push_back(normal("quit", "Quit Corvanel"));
    return items;
}

std::string tooltip_text(const std::map<std::string, std::string>& connected_decks) {
    if (connected_decks.empty()) return "Corvanel \u00b7 no deck plugged in";
    return fmt::format("Corvanel \u00b7 {}", connected_decks.begin()->second);
}

std::vector<TrayItem> build_tray_menu(core::Shared& shared, const PendingUpdateVersion& pending) {
    auto main = shared.lock();
    UpdateLabel update;
    if (pending) update.pending_version = pending();
    // The note is copied out and its lock let go at the end of this statement, while the main lock
    // stays held until the menu is built.
    update.note = *shared.update().note.lock();
    return menu_items(*main, update);
}

// The temporary lock lives until the whole return expression is done, so the map can't change
// while the text is made from it.
std::string tray_tooltip(core::Shared& shared) { return tooltip_text(shared.lock()->connected_decks); }

}  // namespace corvanel::app
