// The real notification-area icon on a headless X server with a private session bus: its
// menu is rebuilt on every change, so a rebuild must let go of the menu it replaces, and a
// chosen item whose handler rebuilds the menu must still report the right id.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbus.h"
#include "platform/tray.h"
#include "platform/window_icon.h"
#include "xvfb.h"

namespace corvanel::platform {
namespace {

[[maybe_unused]] const auto* const kXvfb = corvanel::testing::use_xvfb();

std::vector<TrayItem> menu_with(const std::string& status) {
    return {{TrayItem::Kind::Normal, "status", status, false, false, {}},
            {TrayItem::Kind::Submenu, {}, "Brightness", true, false,
             {{TrayItem::Kind::Check, "brightness:25", "25%", true, true, {}},
              {TrayItem::Kind::Check, "brightness:50", "50%", true, false, {}}}},
            {TrayItem::Kind::Separator, {}, {}, true, false, {}},
            {TrayItem::Kind::Normal, "quit", "Quit Corvanel", true, false, {}}};
}

// Every menu GTK still holds, by the popup window each one lives in.
std::vector<GtkMenu*> live_menus() {
    std::vector<GtkMenu*> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at != nullptr; at = at->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
        if (child != nullptr && GTK_IS_MENU(child)) out.push_back(GTK_MENU(child));
    }
    g_list_free(toplevels);
    return out;
}

GtkMenuItem* item_labelled(GtkMenu* menu, const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = children; at != nullptr; at = at->next) {
        if (GTK_IS_MENU_ITEM(at->data) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(at->data)))
            found = GTK_MENU_ITEM(at->data);
    }
    g_list_free(children);
    return found;
}

TEST(IndicatorTray, RebuildsLetGoOfTheOldMenuAndChoicesSurviveTheirOwnRebuild) {
    std::string error;
    const auto bus = corvanel::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const auto folder = ::testing::TempDir() + "tray-icons";
    auto made = make_indicator_tray(std::string(kProgramIconSvg), folder);
    ASSERT_TRUE(made) << made.error();
    auto& tray = **made;

    ASSERT_TRUE(tray.set_menu(menu_with("No deck plugged in")));
    const auto menus_after_first = live_menus().size();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(tray.set_menu(menu_with("Deck " + std::to_string(i))));
    EXPECT_EQ(live_menus().size(), menus_after_first) << "every rebuild left its old menu behind";

    // The program rebuilds the menu inside the choice's own handler.
    std::vector<std::string> chosen;
    tray.set_chosen_handler([&](const std::string& id) {
        ASSERT_TRUE(tray.set_menu(menu_with("after " + id)));
        chosen.push_back(id);
    });
    GtkMenuItem* quit = nullptr;
    for (auto* menu : live_menus()) {
        if (item_labelled(menu, "Deck 19") != nullptr) quit = item_labelled(menu, "Quit Corvanel");
    }
    ASSERT_NE(quit, nullptr);
    gtk_menu_item_activate(quit);
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    tray.set_chosen_handler(nullptr);
}

}  // namespace
}  // namespace corvanel::platform
