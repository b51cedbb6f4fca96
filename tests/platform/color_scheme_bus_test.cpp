// The light or dark mode comes from the desktop portal on the session bus, which is read once
// and then followed by its signals. A session bus that goes away must not take the program
// with it.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "dbus.h"
#include "platform/base/environment.h"
#include "platform/desktop/color_scheme.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

// A private session bus, named in the process's environment (where GLib looks) and in `env`,
// whose home holds no GTK settings.
std::unique_ptr<testing::PrivateBus> session_bus(FakeEnvironment& env, std::string& error) {
    auto bus = testing::PrivateBus::start(error);
    if (!bus) return nullptr;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    env.set("HOME", "/nonexistent");
    return bus;
}

TEST(ColorSchemeBus, ASessionBusThatGoesAwayLeavesTheProgramRunning) {
    std::string error;
    FakeEnvironment env;
    auto bus = session_bus(env, error);
    ASSERT_TRUE(bus) << "a private D-Bus is needed: " << error;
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

constexpr const char* kPortalInterface = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method></interface></node>)";

// A stand-in desktop portal on a connection and a thread of its own: it answers "Read" with
// its colour scheme (1 dark, 2 light) and counts the calls.
class FakePortal {
public:
    explicit FakePortal(const std::string& address)
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(kPortalInterface, nullptr);
        g_main_context_push_thread_default(context_);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        registered_ = connection_ && g_dbus_connection_register_object(
                                         connection_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                         &vtable, this, nullptr, nullptr) > 0;
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakePortal() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_) g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool registered() const { return registered_; }
    int reads() const { return reads_.load(); }

    // Takes or gives up the portal's name on the bus; true when done.
    bool own(bool owned) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            owned ? "RequestName" : "ReleaseName",
            owned ? g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u)
                  : g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;
    }

    // Changes the scheme and, unless `tell` is false, tells the bus, as the portal does.
    void set(guint32 scheme, bool tell = true) {
        scheme_.store(scheme);
        if (!tell) return;
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        ++self->reads_;
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_.load()))));
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    bool registered_ = false;
    std::atomic<int> reads_{0};
    std::atomic<guint32> scheme_{2};
    std::thread thread_;
};

// Asks until `scheme` answers `wanted`, which takes a moment when a signal must come first.
bool answers(const DesktopColorScheme& scheme, ColorScheme wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (scheme.color_scheme() == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The watcher asks every few seconds and drawing asks too: the portal is read once, then
// followed by its signals, and asked again only when its name changes hands.
TEST(ColorSchemeBus, ThePortalIsReadOnceAndFollowedByItsSignals) {
    std::string error;
    FakeEnvironment env;
    auto bus = session_bus(env, error);
    ASSERT_TRUE(bus) << "a private D-Bus is needed: " << error;
    FakePortal portal(bus->address());
    ASSERT_TRUE(portal.registered());
    ASSERT_TRUE(portal.own(true));

    DesktopColorScheme scheme(env);
    ASSERT_TRUE(answers(scheme, ColorScheme::light));
    const int read = portal.reads();
    EXPECT_GE(read, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(scheme.color_scheme(), ColorScheme::light);
    EXPECT_EQ(portal.reads(), read);

    // A change the portal signals is the next answer, without a read.
    portal.set(1);
    EXPECT_TRUE(answers(scheme, ColorScheme::dark));
    EXPECT_EQ(portal.reads(), read);

    // The portal leaves the bus: no preference (no GTK settings either), without a read.
    ASSERT_TRUE(portal.own(false));
    EXPECT_TRUE(answers(scheme, ColorScheme::no_preference));
    EXPECT_EQ(portal.reads(), read);

    // It comes back with another scheme: it is read again.
    portal.set(2, false);
    ASSERT_TRUE(portal.own(true));
    EXPECT_TRUE(answers(scheme, ColorScheme::light));
    EXPECT_GT(portal.reads(), read);
}

// A bus that takes the connection and never finishes its greeting (a session bus that stopped
// answering): each read waits for it a bounded moment and answers from GTK's settings, and the
// connection is made once, in the background, not once per read. Last in this file: the
// process's shared session connection is left waiting on it.
TEST(ColorSchemeBus, ABusThatNeverAnswersCostsEachReadABoundedWaitAndOneConnection) {
    testing::TempDir dir;
    testing::write_file(dir / "home/.config/gtk-3.0/settings.ini",
                        "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    const auto path = (dir / "bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // connections are taken by the system, never answered
    FakeEnvironment env;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    env.set("HOME", (dir / "home").string());

    // Each read on a thread of its own, waited for a few real seconds at most: a read that
    // waits on the bus without a bound never comes back.
    auto scheme = std::make_shared<DesktopColorScheme>(env);
    for (int read = 0; read < 3; ++read) {
        std::promise<ColorScheme> asked;
        auto answer = asked.get_future();
        std::thread([scheme, asked = std::move(asked)]() mutable { asked.set_value(scheme->color_scheme()); })
            .detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << read;
        EXPECT_EQ(answer.get(), ColorScheme::dark) << read;
    }
    int connections = 0;
    for (int taken; (taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections)
        ::close(taken);
    EXPECT_EQ(connections, 1);
    ::close(listener);
}

}  // namespace
}  // namespace corvanel::platform
