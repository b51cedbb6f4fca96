#pragma once

// The notification-area icon and its menu. The menu is handed over whole, as plain items;
// a chosen item comes back as its id text.
//
// The real icon is a StatusNotifierItem spoken over D-Bus with GIO alone
// (make_status_notifier_tray): the resident program loads no toolkit. RecordingTray
// (tray_fake.h) keeps what it was given for tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

struct TrayItem {
    enum class Kind { Normal, Check, Submenu, Separator };
    Kind kind = Kind::Normal;
    std::string id;  // empty for submenus and separators
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayItem> children;  // a submenu's items

    bool operator==(const TrayItem&) const = default;
};

class Tray {
public:
    virtual ~Tray() = default;
    // All calls and handlers run on the event-loop thread.
    // Replaces the whole menu. The icon's menu keeps each item's number for the host while
    // the item stays in the menu (known by its id, or its text under its parent), so a
    // click on a menu read before a rebuild still reaches its item.
    virtual tl::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // Gets the id of every item the user picks.
    virtual void set_chosen_handler(std::function<void(const std::string& id)> chosen) = 0;
};

// The icon's picture drawn at one size: size × size pixels, row by row, each red, green,
// blue and straight alpha.
struct TrayPicture {
    int size = 0;
    std::vector<std::uint8_t> rgba;
};

// The sizes the icon is drawn at for hosts that take pixmaps: those panels commonly ask for.
inline constexpr std::array<int, 3> kTrayPictureSizes{22, 32, 48};

// Writes the file `target` with `bytes` away from the calling thread, making its folder
// first, and returns at once without waiting for the disk; calls `written` (from any thread)
// once the file is on the disk, and nothing when the write fails.
using WriteAway =
    std::function<void(std::filesystem::path target, std::string bytes, std::function<void()> written)>;

// The icon as a StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// its picture, for hosts that take pixmaps, `pictures` (one of the wrong length is left out)
// and, for hosts that look icons up by name, the SVG text `icon_svg`, written to
// `icon_folder` (which it creates) through `write_away`: the icon shows with its pixmaps at
// once and is named to the hosts once its file is written. Call on the thread that runs the
// default GLib main context: every D-Bus call and the chosen handler run there. Works without
// a notification-area host; it registers with one whenever one appears.
tl::expected<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(const std::string& icon_svg,
                                                                           const std::string& icon_folder,
                                                                           const std::vector<TrayPicture>& pictures,
                                                                           const WriteAway& write_away);

}  // namespace corvanel::platform
