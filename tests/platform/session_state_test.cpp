// The session backends against real peers: an Xvfb display for the idle time, and a
// private D-Bus daemon with a stand-in for logind's session object for the lock state.
#include "platform/session/session_state.h"
#include "platform/process/spawn_setup.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanel::platform {
namespace {

// A child program, ended when the object goes. `output_fd` of the child (if not -1) is
// connected to a pipe whose first line `first_line` gives.
class Child {
public:
    Child(std::vector<std::string> args, int output_fd) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], output_fd);
        std::vector<char*> argv = argv_pointers(args);
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        read_fd_ = pipe_fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    pid_t pid() const { return pid_; }
    // Reads up to the first line break; empty when the child closed the pipe first.
    std::string first_line() {
        std::string line;
        char c;
        while (::read(read_fd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

TEST(SessionState, IdleTimeComesFromTheXDisplayAndIsUnknownWithoutOne) {
    // -displayfd makes Xvfb pick a free display and write its number once it is ready.
    Child xvfb({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, 3);
    const auto number = xvfb.first_line();
    ASSERT_FALSE(number.empty()) << "Xvfb didn't start";
    auto idle = make_x11_idle_time_source(":" + number);
    auto first = idle->idle_ms();
    ASSERT_TRUE(first);
    EXPECT_LT(*first, 600'000u);

    EXPECT_FALSE(make_x11_idle_time_source(":4093")->idle_ms());
}

TEST(SessionState, AWedgedXServerHoldsUpNoCallerOfTheIdleTime) {
    Child xvfb({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, 3);
    const auto number = xvfb.first_line();
    ASSERT_FALSE(number.empty()) << "Xvfb didn't start";
    auto idle = make_x11_idle_time_source(":" + number);
    ASSERT_TRUE(idle->idle_ms());

    // A stopped server never answers: the call comes back without an answer (before this,
    // it waited for good), and later calls don't wait on the wedged connection again.
    ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
    EXPECT_FALSE(idle->idle_ms());
    EXPECT_FALSE(idle->idle_ms());

    // Connecting to it (as happens again 30 s after a display was let go) waits for it, on
    // the keeper's thread alone: the idle time is asked for without waiting. The call runs
    // on a thread of its own so that a wait shows as a failure.
    IdleTimeKeeper keeper(make_x11_idle_time_source(":" + number), std::make_shared<SystemClock>());
    auto asked = std::async(std::launch::async, [&] { return keeper.idle_time(); });
    const bool came_back = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(xvfb.pid(), SIGCONT);
    ASSERT_TRUE(came_back) << "asking waited on the stopped server";
    EXPECT_FALSE(asked.get());
}

// Stands in for logind: owns its name on a private bus and serves one session object
// whose LockedHint the test sets.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_TRUE(bus_) << (error ? error->message : "");
        g_clear_error(&error);
        info_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Session'>"
            "<property name='LockedHint' type='b' access='read'/></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, &FakeLogind::get, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/login1/session/auto", info_->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        EXPECT_TRUE(owned);
        if (owned) g_variant_unref(owned);
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeLogind() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    std::atomic<bool> locked{false};

    // Sets LockedHint and says so as logind does: PropertiesChanged from the session's own
    // object path, which isn't "auto".
    void set_locked(bool value) {
        locked = value;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(value));
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1/session/_32",
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Says that the system goes to sleep (true) or has resumed (false), as logind does.
    void prepare_for_sleep(bool going) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", going ? TRUE : FALSE), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                         gpointer self) {
        return g_variant_new_boolean(static_cast<FakeLogind*>(self)->locked.load());
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    std::thread thread_;
};

// A private bus daemon, for logind's stand-in.
struct PrivateBus {
    Child daemon{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, 1};
    const std::string address = daemon.first_line();
};

// logind's stand-in on a private bus, and a lock state source that asks it.
struct LogindOnABus {
    PrivateBus bus;
    FakeLogind logind{bus.address};
    std::unique_ptr<LockStateSource> source = make_logind_lock_state_source(bus.address);
};

// Turns this thread's main context (the program's loop, where the notices come) up to
// `turns` times, 10 ms apart, until `done` holds; whether it held.
bool turned_until(const std::function<bool()>& done, int turns = 500) {
    for (int i = 0; i < turns && !done(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(SessionState, LockStateFollowsLogindsLockedHint) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon didn't start";

    // No logind on the bus: not known.
    EXPECT_FALSE(make_logind_lock_state_source(bus.address)->locked());
    {
        FakeLogind logind(bus.address);
        EXPECT_EQ(make_logind_lock_state_source(bus.address)->locked(), false);
        logind.locked = true;
        auto source = make_logind_lock_state_source(bus.address);
        EXPECT_EQ(source->locked(), true);
    }
    EXPECT_FALSE(make_logind_lock_state_source("unix:path=/nonexistent/bus")->locked());
}

TEST(SessionState, LogindsSignalTellsOfEveryLockChangeAndItsAnswerIsFresh) {
    LogindOnABus on;
    auto& [bus, logind, source] = on;
    std::atomic<int> told{0};
    ASSERT_TRUE(source->watch_changes([&] { ++told; }));
    EXPECT_EQ(source->locked(), false);  // reaches logind, and listens from then on

    logind.set_locked(true);
    ASSERT_TRUE(turned_until([&] { return told.load() >= 1; }));
    EXPECT_EQ(source->locked(), true);  // asked again, though its last answer is under a second old
    logind.set_locked(false);
    ASSERT_TRUE(turned_until([&] { return told.load() >= 2; }));
    EXPECT_EQ(source->locked(), false);
}

// Resumes from sleep are told from logind's PrepareForSleep signal (false), on the main
// context of the thread that asked (the program's loop); the bus is reached without waiting.
TEST(SessionState, LogindTellsOfEachResumeFromSleep) {
    LogindOnABus on;
    auto& [bus, logind, source] = on;
    std::atomic<int> resumed{0};
    source->watch_resumes([&] { ++resumed; });
    // Said until the watch has its bus and hears it; then a while for any still on its way.
    ASSERT_TRUE(turned_until([&] {
        logind.prepare_for_sleep(false);
        return resumed.load() > 0;
    }));
    (void)turned_until([] { return false; }, 20);
    const int before = resumed.load();
    logind.prepare_for_sleep(true);  // going to sleep is no resume
    logind.prepare_for_sleep(false);
    ASSERT_TRUE(turned_until([&] { return resumed.load() > before; }));
    (void)turned_until([&] { return resumed.load() > before + 1; }, 20);
    EXPECT_EQ(resumed.load(), before + 1);

    // A source let go tells of nothing more.
    source.reset();
    logind.prepare_for_sleep(false);
    (void)turned_until([&] { return resumed.load() > before + 1; }, 20);
    EXPECT_EQ(resumed.load(), before + 1);
}

}  // namespace
}  // namespace corvanel::platform
