// The notification-area icon as an Ayatana AppIndicator with a GtkMenu. Hosts of the
// StatusNotifier protocol open the menu on a click and give the icon no click of its
// own, so the editor opens from the menu. Without such a host the library falls back to
// an XEmbed tray icon.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/tray.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

namespace corvanel::platform {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(AppIndicator* indicator) : indicator_(indicator) {}
    ~IndicatorTray() override {
        drop(menu_);
        g_object_unref(indicator_);
    }

    tl::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) override {
        GtkWidget* menu = gtk_menu_new();
        fill(GTK_MENU_SHELL(menu), items);
        gtk_widget_show_all(menu);
        g_object_ref_sink(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        drop(menu_);
        menu_ = menu;
        return {};
    }

    void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

    void set_chosen_handler(std::function<void(const std::string&)> chosen) override { chosen_ = std::move(chosen); }

private:
    struct ItemData {
        IndicatorTray* tray;
        std::string id;
    };

    // A menu belongs to a popup window of its own, which keeps it alive: it has to be
    // destroyed, not only let go, or every rebuild leaves the old menu and its items behind.
    static void drop(GtkWidget* menu) {
        if (menu == nullptr) return;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    }

    static void on_activate(GtkMenuItem* item, gpointer data) {
        // A check item toggles itself when clicked; the menu is rebuilt from the state
        // anyway, so only the choice counts. The handler rebuilds the menu, which frees
        // this item's data: take copies first.
        (void)item;
        const auto* d = static_cast<const ItemData*>(data);
        const auto chosen = d->tray->chosen_;
        const std::string id = d->id;
        if (chosen) chosen(id);
    }
    static void free_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

    void fill(GtkMenuShell* shell, const std::vector<TrayItem>& items) {
        for (const auto& item : items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case TrayItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case TrayItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                    break;
                case TrayItem::Kind::Normal:
                    widget = gtk_menu_item_new_with_label(item.text.c_str());
                    break;
                case TrayItem::Kind::Submenu: {
                    widget = gtk_menu_item_new_with_label(item.text.c_str());
                    GtkWidget* sub = gtk_menu_new();
                    fill(GTK_MENU_SHELL(sub), item.children);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
                    break;
                }
            }
            // Labels show the text as it stands: no mnemonic underscores.
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.id.empty()) {
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ItemData{this, item.id},
                                      free_data, GConnectFlags{});
            }
            gtk_menu_shell_append(shell, widget);
        }
    }

    AppIndicator* indicator_;
    GtkWidget* menu_ = nullptr;
    std::function<void(const std::string&)> chosen_;
};

}  // namespace

tl::expected<std::unique_ptr<Tray>, std::string> make_indicator_tray(const std::string& icon_svg,
                                                                     const std::string& icon_folder) {
    std::error_code error;
    std::filesystem::create_directories(icon_folder, error);
    // A failed write leaves the icon without a picture.
    // The picture is named by its full path (the library's own search of an icon folder
    // reads past the end of its text when it falls back to an XEmbed tray).
    const auto icon = (std::filesystem::path(icon_folder) / "corvanel.svg").string();
    (void)write_file_atomically(icon, icon_svg);
    AppIndicator* indicator = app_indicator_new("main", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return tl::unexpected(std::string("The notification-area icon couldn't be made"));
    app_indicator_set_title(indicator, "Corvanel");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<IndicatorTray>(indicator);
}

#pragma GCC diagnostic pop

}  // namespace corvanel::platform
