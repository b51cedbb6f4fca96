/*
 * Runs a small D-Bus service whose method calls are handled on one thread of its own, while the
 * test steers it from another. The constructor connects, registers the session object and asks for
 * the name, and only then starts that thread. A property question arriving there is counted, then
 * either answered at once with the current lock state or put aside until `hold(false)` or the
 * destructor deals with it. The lock state and the count are atomics; the held flag and the
 * questions put aside share a mutex. Signals go out straight from the calling thread.
 */
#include "logind_stand_in.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanel::testing {

// Served on a main loop of its own thread; the questions come there.
struct LogindStandIn::Served {
    explicit Served(bool locked) : locked(locked) {}

    // Runs on the loop's thread. A `Get` is counted and gets the lock state whichever property it
    // names; other calls are refused and not counted.
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto& served = *static_cast<Served*>(data);
        if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") != 0 || g_strcmp0(method, "Get") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "Only LockedHint is served");
            return;
        }
        ++served.questions;
        {
            // Looking at `held` and keeping the question are one step under the lock: otherwise
            // `hold(false)` could take the list in between, and the question would be kept with
            // nobody left to answer it.
            std::lock_guard lock(served.mutex);
            if (served.held) {
                served.kept.push_back(invocation);
                return;
            }
        }
        served.answer(invocation);
    }

    // Uses up the invocation, so each may be answered once only. The state is read now, not when
    // the question came: one kept while unlocked and let go after `set_locked(true)` is told true.
    void answer(GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_boolean(locked.load())));
    }

    std::atomic<bool> locked;
    std::atomic<int> questions{0};
    mutable std::mutex mutex;
    bool held = false;
    // Guarded by `mutex`; each entry is still owed an answer.
    std::vector<GDBusMethodInvocation*> kept;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::thread thread;
};

LogindStandIn::LogindStandIn(const std::string& bus_address, bool locked)
    : served_(std::make_unique<Served>(locked)) {
    auto& s = *served_;
    // GIO calls an object's handlers on the context that was the thread's default at registration,
    // so this one is in place while registering and the new thread then runs it.
    g_main_context_push_thread_default(s.context);
    GError* error = nullptr;
    s.bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_TRUE(s.bus) << (error ? error->message : "");
    g_clear_error(&error);
    s.info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Session'>"
        "<property name='LockedHint' type='b' access='read'/></interface></node>",
        nullptr);
    // Without a property getter, the properties' questions come to `call`, which may keep them.
    static const GDBusInterfaceVTable vtable = {&Served::call, nullptr, nullptr, {}};
    if (s.bus) {
        // Registered before the name is asked for, so whoever sees the name appear finds the
        // object there.
        g_dbus_connection_register_object(s.bus, "/org/freedesktop/login1/session/auto", s.info->interfaces[0],
                                          &vtable, &s, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            &error);
        EXPECT_TRUE(owned) << (error ? error->message : "");
        g_clear_error(&error);
        if (owned) g_variant_unref(owned);
    }
    g_main_context_pop_thread_default(s.context);
    s.thread = std::thread([&s] {
        g_main_context_push_thread_default(s.context);
        g_main_loop_run(s.loop);
        g_main_context_pop_thread_default(s.context);
    });
}

LogindStandIn::~LogindStandIn() {
    auto& s = *served_;
    g_main_loop_quit(s.loop);
    // Once the thread has ended no call can add to `kept`, so it is walked without the lock. The
    // answers need the connection, so they go before it is closed.
    s.thread.join();
    for (auto* invocation : s.kept)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "Gone");
    if (s.bus) {
        g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
        g_object_unref(s.bus);
    }
    g_dbus_node_info_unref(s.info);
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
}

void LogindStandIn::set_locked(bool locked) {
    auto& s = *served_;
    // Stored before the signal goes out, so a client that asks again on hearing it gets the new
    // value.
    s.locked = locked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    g_dbus_connection_emit_signal(s.bus, nullptr, "/org/freedesktop/login1/session/_32",
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
    // Waits until the signal has been written to the bus, not until a client has handled it.
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
}

void LogindStandIn::prepare_for_sleep(bool going) {
    auto& s = *served_;
    g_dbus_connection_emit_signal(s.bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", going ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
}

void LogindStandIn::hold(bool held) {
    auto& s = *served_;
    std::vector<GDBusMethodInvocation*> kept;
    {
        std::lock_guard lock(s.mutex);
        s.held = held;
        // Taken out under the lock and answered after it, so the loop's thread isn't kept waiting
        // while the answers are sent.
        if (!held) kept.swap(s.kept);
    }
    for (auto* invocation : kept) s.answer(invocation);
}

int LogindStandIn::questions() const { return served_->questions.load(); }

int LogindStandIn::unanswered() const {
    std::lock_guard lock(served_->mutex);
    return static_cast<int>(served_->kept.size());
}

}  // namespace corvanel::testing
