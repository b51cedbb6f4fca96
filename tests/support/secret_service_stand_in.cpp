#include "secret_service_stand_in.h"

#include <gio/gio.h>

#include <atomic>

namespace corvanel::testing {

struct SecretServiceStandIn::Served {
    // Sees every message as it comes, on the connection's own worker thread: a call is taken
    // there, before anything else would answer it.
    static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto& served = *static_cast<Served*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++served.calls;
        if (served.answers == Answers::no_reply) {
            GDBusMessage* error = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NoReply", "%s",
                                                                  "The keyring didn't answer");
            g_dbus_connection_send_message(bus, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(error);
        }
        g_object_unref(message);
        return nullptr;
    }

    Answers answers = Answers::never;
    std::atomic<int> calls{0};
    GDBusConnection* bus = nullptr;
    guint filter_id = 0;
    bool owned = false;
};

SecretServiceStandIn::SecretServiceStandIn(const std::string& bus_address, Answers answers)
    : served_(std::make_unique<Served>()) {
    auto& s = *served_;
    s.answers = answers;
    s.bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (s.bus == nullptr) return;
    s.filter_id = g_dbus_connection_add_filter(s.bus, &Served::filter, &s, nullptr);
    // The name, asked for with a call of our own: its answer passes the filter.
    GVariant* reply = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        s.owned = result == 1;  // the primary owner
        g_variant_unref(reply);
    }
}

SecretServiceStandIn::~SecretServiceStandIn() {
    auto& s = *served_;
    if (s.bus == nullptr) return;
    g_dbus_connection_remove_filter(s.bus, s.filter_id);
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
}

bool SecretServiceStandIn::owned() const { return served_->owned; }

int SecretServiceStandIn::calls() const { return served_->calls.load(); }

}  // namespace corvanel::testing
