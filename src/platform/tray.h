#pragma once

// The notification-area icon and its menu. The menu is handed over whole, as plain items;
// a chosen item comes back as its id text.
//
// Two real icons: a StatusNotifierItem spoken over D-Bus with GIO alone
// (make_status_notifier_tray), for a program that loads no toolkit, and an Ayatana
// AppIndicator with a GTK menu (make_indicator_tray). RecordingTray (tray_fake.h) keeps what
// it was given for tests.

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
    // Replaces the whole menu.
    virtual tl::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // Gets the id of every item the user picks.
    virtual void set_chosen_handler(std::function<void(const std::string& id)> chosen) = 0;
};

// The icon "main" as an Ayatana AppIndicator, its picture the SVG text `icon_svg` (written
// to `icon_folder`, which it creates). Call on the event-loop thread after GTK has started.
tl::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(const std::string& icon_svg,
                                                                     const std::string& icon_folder);

// The icon as a StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// its picture the SVG text `icon_svg` (written to `icon_folder`, which it creates, and drawn
// as pixmaps). Call on the thread that runs the default GLib main context: every D-Bus call
// and the chosen handler run there. Works without a notification-area host; it registers
// with one whenever one appears.
tl::expected<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(const std::string& icon_svg,
                                                                           const std::string& icon_folder);

}  // namespace corvanel::platform
