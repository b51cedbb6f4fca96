#pragma once

// The notification-area menu and tooltip, built whole from the shared state every time
// the program signals a change. Items carry what they act on, and an item whose meaning
// changes gets a new id: a profile item names its profile by file and name, a switch what a
// click sets it to ("autostart:off" while it is on), the update item whether it checks or
// installs which version. A click on a menu read before a change (the icon keeps an item's
// number only while its id stays) so reaches nothing, or does what the user read.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"
#include "platform/tray/tray.h"

namespace corvanel::app {

// What the update item shows besides the settings.
struct UpdateLabel {
    std::optional<std::string> pending_version;  // an update waits to be installed
    std::optional<std::string> note;             // the last check's note
};

// The menu for the state in `main` (the caller holds the main lock, or owns a copy).
std::vector<platform::TrayItem> menu_items(const core::MainBlock& main, const UpdateLabel& update);

// The update item's ids: a check, or installing the pending `version`.
inline constexpr std::string_view kCheckForUpdatesItem = "check-update";
inline constexpr std::string_view kInstallUpdatePrefix = "install-update:";
std::string update_install_item_id(std::string_view version);

// "Corvanel · {first deck}" or "Corvanel · no deck plugged in".
std::string tooltip_text(const std::map<std::string, std::string>& connected_decks);

// The id of a profile's menu item: "profile:{file}/{name}".
std::string profile_item_id(const profiles::Profile& profile);
// The profile a profile item's id names; none when no profile of the list has that file
// and name any more (or the id is of no profile item).
const profiles::Profile* profile_of_item(const std::vector<profiles::Profile>& list, std::string_view id);

// Where the update item learns of a pending update: its version text, read under the
// pending-update lock. Null means no update is ever pending.
using PendingUpdateVersion = std::function<std::optional<std::string>()>;

// Takes the main lock (then the pending-update lock, then the note lock) and builds the
// menu. Call without holding the main lock.
std::vector<platform::TrayItem> build_tray_menu(core::Shared& shared, const PendingUpdateVersion& pending);
// Takes the main lock and gives the tooltip.
std::string tray_tooltip(core::Shared& shared);

}  // namespace corvanel::app
