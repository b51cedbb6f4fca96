// The session's lock state from logind's LockedHint, and resumes from logind's PrepareForSleep,
// over D-Bus with GDBus: every bus call is asynchronous, on a GLib main loop of the source's own
// thread, and has its deadline there (see session_state.h).
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/thread_name.h"
#include "platform/session/logind_reach.h"
#include "platform/session/session_state.h"

namespace corvanel::platform {

namespace {

using Steady = std::chrono::steady_clock;
constexpr guint kConnectTimeoutMs = 2000;
constexpr int kCallTimeoutMs = 500;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

// What the source shares with its thread, which ends once the source is gone and the bus calls
// still out have come back. Fields marked "thread" are touched on the thread alone.
struct LogindLink : std::enable_shared_from_this<LogindLink> {
    // A bus call out, as its callback gets it: a callback for a call that has been given up
    // (one past its time, or one a newer call stands for) finds its number out of date.
    struct Call {
        std::shared_ptr<LogindLink> link;
        unsigned number;
    };

    explicit LogindLink(std::optional<std::string> address)
        : address(std::move(address)), context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}
    ~LogindLink() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Starts the thread, which reaches for the bus first; the caller holds the mutex. A thread
    // that can't be had leaves the source without answers.
    void start() {
        if (started) return;
        started = true;
        trying = true;
        last_try = Steady::now();
        try {
            named_thread("logind", [self = shared_from_this()] { self->run(); }).detach();
            running = true;
        } catch (const std::system_error&) {
        }
    }

    // Has `work` run on the thread, when there is one; the caller holds the mutex.
    void post(void (*work)(LogindLink&)) {
        if (!running) return;
        struct Posted {
            std::shared_ptr<LogindLink> link;
            void (*work)(LogindLink&);
        };
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) {
                auto& posted = *static_cast<Posted*>(data);
                posted.work(*posted.link);
                return G_SOURCE_REMOVE;
            },
            new Posted{shared_from_this(), work}, [](gpointer data) { delete static_cast<Posted*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void run() {
        g_main_context_push_thread_default(context);
        refresh();
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }

    // Asks logind, first reaching the bus when it isn't had.
    void refresh() {
        if (stopped()) return;
        if (bus) {
            ask();
        } else if (!connecting) {
            connect();
        }
    }

    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // A connection of the source's own (the process's shared one would have every thread that
    // asks for it wait on the first to connect, and keep a failure for good), given up when
    // it isn't there within its time. The system bus's address is no question to anyone.
    void connect() {
        GError* error = nullptr;
        gchar* system = address ? nullptr : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        g_clear_error(&error);
        const char* reach = address ? address->c_str() : system;
        if (!reach || bus_socket_missing(reach)) {
            g_free(system);
            failed();
            return;
        }
        connecting = g_cancellable_new();
        connect_timeout = g_timeout_source_new(kConnectTimeoutMs);
        g_source_set_callback(
            connect_timeout,
            [](gpointer data) {
                auto& link = *static_cast<LogindLink*>(data);
                g_source_unref(std::exchange(link.connect_timeout, nullptr));
                link.give_up_connecting();
                link.failed();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(connect_timeout, context);
        ++outstanding;
        g_dbus_connection_new_for_address(
            reach,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, connecting, &LogindLink::connected, new Call{shared_from_this(), ++connection_number});
        g_free(system);
    }

    // Lets a connection still being made go, and its deadline.
    void give_up_connecting() {
        if (connect_timeout) {
            g_source_destroy(connect_timeout);
            g_source_unref(std::exchange(connect_timeout, nullptr));
        }
        if (connecting) {
            g_cancellable_cancel(connecting);
            g_object_unref(std::exchange(connecting, nullptr));
            ++connection_number;
        }
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto& link = *call->link;
        GError* error = nullptr;
        GDBusConnection* reached = g_dbus_connection_new_for_address_finish(result, &error);
        g_clear_error(&error);
        --link.outstanding;
        if (call->number != link.connection_number || link.stopped()) {
            if (reached) g_object_unref(reached);
            link.end_when_done();
            return;
        }
        link.give_up_connecting();
        if (!reached) {
            link.failed();
            return;
        }
        link.bus = reached;
        link.closed_handler = g_signal_connect(reached, "closed", G_CALLBACK(&LogindLink::closed), &link);
        // Any session's change of its properties: the session called "auto" has another object
        // path in the signals.
        link.changes = g_dbus_connection_signal_subscribe(reached, kLogind, "org.freedesktop.DBus.Properties",
                                                          "PropertiesChanged", nullptr, kSessionInterface,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &LogindLink::on_changed,
                                                          &link, nullptr);
        link.sleeps = g_dbus_connection_signal_subscribe(reached, kLogind, "org.freedesktop.login1.Manager",
                                                         "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &LogindLink::on_sleep, &link,
                                                         nullptr);
        link.ask();
    }

    // Asks for LockedHint; a question asked meanwhile stands for this one.
    void ask() {
        {
            std::lock_guard lock(mutex);
            trying = true;
            last_try = Steady::now();
        }
        ++outstanding;
        // "auto" is the session of the caller, else the user's graphical session.
        g_dbus_connection_call(bus, kLogind, "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &LogindLink::answered,
                               new Call{shared_from_this(), ++question_number});
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto& link = *call->link;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        --link.outstanding;
        std::optional<bool> locked;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (call->number != link.question_number || link.stopped()) {
            link.end_when_done();
            return;
        }
        link.settle(locked);
    }

    // The try came to nothing: the state isn't known.
    void failed() { settle(std::nullopt); }

    // The try's outcome is the answer; a change of it is told.
    void settle(std::optional<bool> locked) {
        std::function<void()> tell;
        {
            std::lock_guard lock(mutex);
            trying = false;
            if (locked) {
                retry.answered();
            } else {
                retry.failed();
            }
            if (locked == answer) return;
            answer = locked;
            tell = changed;
        }
        if (tell) tell();
    }

    static void closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto& link = *static_cast<LogindLink*>(data);
        link.drop_bus();
        link.failed();
    }

    void drop_bus() {
        if (!bus) return;
        g_signal_handler_disconnect(bus, closed_handler);
        g_dbus_connection_signal_unsubscribe(bus, changes);
        g_dbus_connection_signal_unsubscribe(bus, sleeps);
        g_object_unref(std::exchange(bus, nullptr));
        ++question_number;  // a question out on it won't come
    }

    // A change of a session's lock (among the properties changed or those said to be) has
    // logind asked again; other properties' changes don't.
    static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        auto& link = *static_cast<LogindLink*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        GVariant* value = g_variant_lookup_value(changed, "LockedHint", nullptr);
        bool lock = value != nullptr;
        if (value) g_variant_unref(value);
        const gsize count = g_variant_n_children(invalidated);
        for (gsize i = 0; i < count && !lock; ++i) {
            const gchar* name = nullptr;
            g_variant_get_child(invalidated, i, "&s", &name);
            lock = g_strcmp0(name, "LockedHint") == 0;
        }
        g_variant_unref(invalidated);
        g_variant_unref(changed);
        if (lock && link.bus) link.ask();
    }

    static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto& link = *static_cast<LogindLink*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean going = TRUE;
        g_variant_get(parameters, "(b)", &going);
        if (going) return;
        std::function<void()> tell;
        {
            std::lock_guard lock(link.mutex);
            tell = link.resumed;
        }
        if (tell) tell();
    }

    // On the thread, once the source is gone: lets the bus go, and ends the loop once the
    // calls still out have come back (their callbacks hold this link).
    static void stop(LogindLink& link) {
        link.give_up_connecting();
        link.drop_bus();
        link.let_go = true;
        link.end_when_done();
    }

    void end_when_done() {
        if (let_go && outstanding == 0) g_main_loop_quit(loop);
    }

    std::mutex mutex;
    const std::optional<std::string> address;
    GMainContext* const context;
    GMainLoop* const loop;
    // Under the mutex.
    std::optional<bool> answer;
    std::function<void()> changed;
    std::function<void()> resumed;
    bool started = false;
    bool running = false;  // the thread could be had
    bool stopping = false;
    bool trying = false;  // a connection or a question is out
    Steady::time_point last_try{};
    RetryGap retry;  // how long after `last_try` a question tries again while there's no answer
    // Thread.
    GDBusConnection* bus = nullptr;
    GCancellable* connecting = nullptr;
    GSource* connect_timeout = nullptr;
    gulong closed_handler = 0;
    guint changes = 0;
    guint sleeps = 0;
    unsigned connection_number = 0;
    unsigned question_number = 0;
    int outstanding = 0;  // calls whose callbacks haven't come
    bool let_go = false;  // the source is gone, and so is the bus
};

namespace {

class LogindLockState final : public LockStateSource {
public:
    explicit LogindLockState(std::optional<std::string> address)
        : link_(std::make_shared<LogindLink>(std::move(address))) {}
    ~LogindLockState() override {
        {
            std::lock_guard lock(link_->mutex);
            link_->stopping = true;
            link_->changed = nullptr;
            link_->resumed = nullptr;
            link_->post(&LogindLink::stop);
        }
    }

    void watch_resumes(std::function<void()> resumed) override {
        std::lock_guard lock(link_->mutex);
        link_->resumed = std::move(resumed);
        link_->start();
    }

    bool watch_changes(std::function<void()> changed) override {
        std::lock_guard lock(link_->mutex);
        link_->changed = std::move(changed);
        link_->start();
        return true;
    }

    std::optional<bool> locked() override {
        std::lock_guard lock(link_->mutex);
        link_->start();
        const auto now = Steady::now();
        if (!link_->answer && !link_->trying && now - link_->last_try >= link_->retry.gap()) {
            link_->trying = true;
            link_->last_try = now;
            link_->post([](LogindLink& link) { link.refresh(); });
        }
        return link_->answer;
    }

private:
    const std::shared_ptr<LogindLink> link_;
};

}  // namespace

bool bus_socket_missing(std::string_view address) {
    constexpr std::string_view kPath = "unix:path=";
    if (!address.starts_with(kPath) || address.find(';') != std::string_view::npos) return false;
    const auto comma = address.find(',');
    std::string path(address.substr(kPath.size(), comma == std::string_view::npos ? comma : comma - kPath.size()));
    if (path.empty() || path.find('%') != std::string::npos) return false;  // escaped: left to GDBus
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::unique_ptr<LockStateSource> make_logind_lock_state_source(std::optional<std::string> bus_address) {
    return std::make_unique<LogindLockState>(std::move(bus_address));
}

}  // namespace corvanel::platform
