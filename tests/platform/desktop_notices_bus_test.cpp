// The user's one sentence reaches the desktop's notification service on the session bus: a
// stand-in service owns org.freedesktop.Notifications on a private bus and takes the call.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dbus.h"
#include "platform/resident/desktop_notices.h"

namespace corvanel::platform {
namespace {

// GDBus checks an incoming call's arguments against this description before on_call runs, so the
// types here, the format string there and the "(u)" reply have to agree.
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method></interface></node>)";

// What the service received, handed to on_call as its user data. The test reads it without a lock
// because the callback is dispatched by the main context that the test itself iterates.
struct Told {
    std::string app, summary, body;
    int calls = 0;
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* arguments,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* told = static_cast<Told*>(data);
    if (std::string(method) == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The & formats borrow strings from arguments instead of copying them, so they are copied
        // into Told before the callback returns. The null pointers skip the actions, hints and
        // timeout.
        g_variant_get(arguments, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                      nullptr);
        told->app = app;
        told->summary = summary;
        told->body = body;
        ++told->calls;
    }
    // Every invocation has to be answered, and this call also takes over the invocation, so it
    // must not be used afterwards. The 1 is the notification id the caller gets back.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

TEST(DesktopNotices, TheSentenceReachesTheNotificationService) {
    std::string error;
    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << "a private D-Bus is needed: " << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    // The service, on a connection of its own.
    GDBusConnection* service = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    Told told;
    // Only method calls are handled, as the interface declares no properties to get or set.
    const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a call sent to the name finds it
    // in place. The registration keeps a pointer to told, which therefore has to outlive the
    // calls.
    ASSERT_GT(g_dbus_connection_register_object(service, "/org/freedesktop/Notifications", node->interfaces[0],
                                                &vtable, &told, nullptr, nullptr),
              0u);
    // Blocks for up to 5000 ms until the bus replies; a null result means the call itself failed.
    GVariant* owned = g_dbus_connection_call_sync(service, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    // Nothing holds on to the returned object past this statement, so delivery can't depend on the
    // test keeping it.
    make_dbus_desktop_notices()->tell("Corvanel couldn't open its editor window");
    // Nothing waited for: the call goes out as the loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends at the first call or after 20 seconds, so a lost notice fails the count below
    // instead of hanging the test.
    while (told.calls == 0 && std::chrono::steady_clock::now() < deadline) {
        // FALSE keeps an idle iteration from blocking, which lets the deadline be checked again
        // after each short sleep. The same iterations also run on_call, so without them no call
        // would be counted.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(told.calls, 1);
    EXPECT_EQ(told.app, "Corvanel");
    EXPECT_EQ(told.summary, "Corvanel");
    EXPECT_EQ(told.body, "Corvanel couldn't open its editor window");
    g_dbus_node_info_unref(node);
    g_object_unref(service);
}

}  // namespace
}  // namespace corvanel::platform
