// The light or dark mode is asked of the session bus every few seconds. A session bus that
// goes away must not take the program with it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dbus.h"
#include "platform/desktop/color_scheme.h"
#include "platform/base/environment.h"

namespace corvanel::platform {
namespace {

TEST(ColorSchemeBus, ASessionBusThatGoesAwayLeavesTheProgramRunning) {
    std::string error;
    auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << "a private D-Bus is needed: " << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    FakeEnvironment env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    env.set("HOME", "/nonexistent");
    // Another part of the program (the window, the media players) holds the process's one
    // shared session connection, so the mode is asked over that same connection.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    DesktopColorScheme scheme(env);
    // No portal on the private bus: no preference, after the bus was asked.
    EXPECT_EQ(scheme.color_scheme(), ColorScheme::no_preference);
    bus.reset();  // the bus goes away
    // Its "closed" signal is delivered on the default main context, as the window's loop
    // would run it; ending the process there would end this test too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_dbus_connection_is_closed(connection) && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(g_dbus_connection_is_closed(connection));
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(scheme.color_scheme(), ColorScheme::no_preference);
    g_object_unref(connection);
}

}  // namespace
}  // namespace corvanel::platform
