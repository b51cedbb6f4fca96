#include <gio/gio.h>

#include "platform/resident/desktop_notices.h"

namespace corvanel::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;

class DbusNotices final : public DesktopNotices {
public:
    void tell(const std::string& sentence) override {
        // The bus connection is had without waiting; the notification goes once it is there.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DbusNotices::on_bus, new std::string(sentence));
    }

private:
    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> sentence(static_cast<std::string*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", "Corvanel", 0u, "", "Corvanel", sentence->c_str(),
                                             &actions, &hints, -1),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                               &DbusNotices::on_answer, bus);
    }

    // The connection is held until the call is answered (or given up on): let go earlier, the
    // call could go with it unsent.
    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (answer != nullptr) g_variant_unref(answer);
        g_object_unref(static_cast<GDBusConnection*>(data));
    }
};

}  // namespace

std::shared_ptr<DesktopNotices> make_dbus_desktop_notices() { return std::make_shared<DbusNotices>(); }

}  // namespace corvanel::platform
