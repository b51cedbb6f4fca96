/*
 * Plays a keyring service on a bus by catching method calls in a connection filter instead of
 * registering objects. The constructor connects, adds the filter and then asks for the service's
 * name. From then on each incoming call is counted and swallowed, and the chosen mode decides
 * whether it gets an error, a locked keyring's replies or silence. The counters are atomics
 * because the filter runs on GIO's worker thread while the test reads them from its own.
 */
#include "secret_service_stand_in.h"

#include <gio/gio.h>

#include <atomic>
#include <string_view>

namespace corvanel::testing {

struct SecretServiceStandIn::Served {
    // Sees every message as it comes, on the connection's own worker thread: a call is taken
    // there, before anything else would answer it.
    static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto& served = *static_cast<Served*>(data);
        // Returning the message lets it go on as usual: what this side sends, and replies and
        // signals coming in, are left alone.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++served.calls;
        // Counted whatever the mode, so a store that is refused or left unanswered counts too.
        if (member_of(message) == "CreateItem") ++served.stores;
        // Still null after the choice below means silence: the caller waits until its own time
        // limit.
        GDBusMessage* answer = nullptr;
        if (served.answers == Answers::no_reply) {
            answer = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NoReply", "%s",
                                                     "The keyring didn't answer");
        } else if (served.answers == Answers::locked) {
            answer = locked_answer(message);
        }
        if (answer != nullptr) {
            // Sending doesn't take over our reference to the answer, so it is released after.
            g_dbus_connection_send_message(bus, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(answer);
        }
        // The filter owns the message it was given; null tells GIO that it was consumed and
        // nothing else should handle it.
        g_object_unref(message);
        return nullptr;
    }

    // The view points into the message, so it is good only while the message lives.
    static std::string_view member_of(GDBusMessage* call) {
        const gchar* member = g_dbus_message_get_member(call);
        return member != nullptr ? member : "";
    }

    // Takes over a newly made `values`; null gives a reply with an empty body.
    static GDBusMessage* reply(GDBusMessage* call, GVariant* values) {
        GDBusMessage* answer = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(answer, values);
        return answer;
    }

    // The answer of a keyring that is reached to `call`, when it is one of those that open a
    // session with it (its properties, a plain session); null for any other.
    static GDBusMessage* opening_answer(GDBusMessage* call) {
        const std::string_view member = member_of(call);
        if (member == "GetAll")
            return reply(call, g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        if (member == "OpenSession") {
            const gchar* algorithm = nullptr;
            // `&s` borrows the string from the message's body, so there is nothing to free.
            g_variant_get(g_dbus_message_get_body(call), "(&sv)", &algorithm, nullptr);
            if (std::string_view(algorithm) != "plain") {
                return g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.NotSupported", "%s",
                                                       "Only plain sessions here");
            }
            return reply(call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        }
        return nullptr;
    }

    // A locked keyring's answer to `call`: its unlock prompt is shown and never completes;
    // anything else it doesn't know goes unanswered.
    static GDBusMessage* locked_answer(GDBusMessage* call) {
        if (GDBusMessage* opening = opening_answer(call)) return opening;
        const std::string_view member = member_of(call);
        if (member == "Get") {
            const gchar* property = nullptr;
            g_variant_get(g_dbus_message_get_body(call), "(&s&s)", nullptr, &property);
            // A `Get` of any other property falls through to the end and goes unanswered.
            if (std::string_view(property) == "Locked")
                return reply(call, g_variant_new("(v)", g_variant_new_boolean(TRUE)));
        }
        if (member == "CreateItem") {
            return g_dbus_message_new_method_error(call, "org.freedesktop.Secret.Error.IsLocked", "%s",
                                                   "The collection is locked");
        }
        // No object is reported as unlocked, and a prompt's path is given instead, which the
        // caller has to start with `Prompt`.
        if (member == "Unlock") {
            return reply(call, g_variant_new("(@aoo)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0),
                                             "/org/freedesktop/secrets/prompt/u1"));
        }
        // The call itself returns at once, but no signal that the prompt completed ever follows,
        // so a client waiting for one goes on waiting.
        if (member == "Prompt") return reply(call, nullptr);
        return nullptr;
    }

    // Read by the filter without a lock, so it is set before the filter is added and not changed
    // after.
    Answers answers = Answers::never;
    std::atomic<int> calls{0};
    std::atomic<int> stores{0};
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
    // Without a connection `owned` stays false, the counts stay 0 and the destructor has nothing
    // to undo.
    if (s.bus == nullptr) return;
    // In place before the name is asked for, so the first call sent to that name is already
    // caught.
    s.filter_id = g_dbus_connection_add_filter(s.bus, &Served::filter, &s, nullptr);
    // The name, asked for with a call of our own: its answer passes the filter.
    GVariant* reply = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Any other result, or no reply within the 2000 ms, leaves this false; the filter stays in
        // place all the same.
        s.owned = result == 1;  // the primary owner
        g_variant_unref(reply);
    }
}

SecretServiceStandIn::~SecretServiceStandIn() {
    auto& s = *served_;
    if (s.bus == nullptr) return;
    // The filter was given a bare pointer to `Served`, so it is taken off before that object goes.
    g_dbus_connection_remove_filter(s.bus, s.filter_id);
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
}

bool SecretServiceStandIn::owned() const { return served_->owned; }

int SecretServiceStandIn::calls() const { return served_->calls.load(); }

int SecretServiceStandIn::stores() const { return served_->stores.load(); }

}  // namespace corvanel::testing
