/*
 * Sends a sentence to the session bus's notification service without making the caller wait. tell
 * passes a heap copy of the sentence to on_bus, which runs from the main context tell was called
 * under, so that loop has to be running. No reply is asked for, and a failure is silent.
 */
#include <gio/gio.h>

#include "platform/desktop_notices.h"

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
        // Takes over the copy made in tell, so the early return below frees it too.
        std::unique_ptr<std::string> sentence(static_cast<std::string*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // An id of 0 replaces no earlier notification. g_variant_new uses up both builders, so
        // neither is cleared here.
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", "Corvanel", 0u, "", "Corvanel", sentence->c_str(),
                                             &actions, &hints, -1),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
                               nullptr);
        g_object_unref(bus);
    }
};

}  // namespace

std::shared_ptr<DesktopNotices> make_dbus_desktop_notices() { return std::make_shared<DbusNotices>(); }

}  // namespace corvanel::platform
