// The session's lock state from logind's LockedHint, over D-Bus with GDBus. The calls are
// synchronous with a short time limit and need no main loop; the notices of changes and
// resumes come on a main context (see session_state.h).
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/session/session_state.h"

namespace corvanel::platform {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::seconds(30);
constexpr auto kKeepAnswer = std::chrono::seconds(1);
constexpr int kCallTimeoutMs = 500;

// What a signal subscription reaches: it may outlive the source by a queued notice.
struct LockNotice {
    std::mutex mutex;
    std::function<void()> changed;
    bool asked_again = false;  // the next locked() asks logind instead of keeping its answer
};

// logind's word that the system goes to sleep (true) or has resumed (false), heard on a
// bus connection of its own that is had without waiting.
struct ResumeWatch {
    // From now on nothing is told, and the bus is let go.
    void end() {
        GDBusConnection* held = nullptr;
        guint id = 0;
        {
            std::lock_guard lock(mutex);
            ended = true;
            held = std::exchange(bus, nullptr);
            id = std::exchange(subscription, 0);
        }
        if (!held) return;
        if (id != 0) g_dbus_connection_signal_unsubscribe(held, id);
        g_object_unref(held);
    }

    // The bus came (or didn't); the watch may have ended meanwhile.
    static void reached(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ResumeWatch>> self(static_cast<std::shared_ptr<ResumeWatch>*>(data));
        ResumeWatch& watch = **self;
        GError* error = nullptr;
        GDBusConnection* bus = watch.address ? g_dbus_connection_new_for_address_finish(result, &error)
                                             : g_bus_get_finish(result, &error);
        g_clear_error(&error);
        if (!bus) return;
        // The shared system bus connection ends the process when it closes, unless told not to.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        std::lock_guard lock(watch.mutex);
        if (watch.ended) {
            g_object_unref(bus);
            return;
        }
        watch.bus = bus;
        watch.subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ResumeWatch::on_signal,
            new std::shared_ptr<ResumeWatch>(*self),
            [](gpointer held) { delete static_cast<std::shared_ptr<ResumeWatch>*>(held); });
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto& watch = **static_cast<std::shared_ptr<ResumeWatch>*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean going = TRUE;
        g_variant_get(parameters, "(b)", &going);
        if (going) return;
        std::function<void()> resumed;
        {
            std::lock_guard lock(watch.mutex);
            if (!watch.ended) resumed = watch.resumed;
        }
        if (resumed) resumed();
    }

    std::mutex mutex;
    std::optional<std::string> address;
    std::function<void()> resumed;
    bool ended = false;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
};

class LogindLockState final : public LockStateSource {
public:
    explicit LogindLockState(std::optional<std::string> address) : address_(std::move(address)) {}
    ~LogindLockState() override {
        if (bus_) {
            if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_object_unref(bus_);
        }
        if (resume_) resume_->end();
    }

    void watch_resumes(std::function<void()> resumed) override {
        auto watch = std::make_shared<ResumeWatch>();
        watch->address = address_;
        watch->resumed = std::move(resumed);
        auto* held = new std::shared_ptr<ResumeWatch>(watch);
        if (address_) {
            g_dbus_connection_new_for_address(
                address_->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &ResumeWatch::reached, held);
        } else {
            g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &ResumeWatch::reached, held);
        }
        std::lock_guard lock(mutex_);
        if (resume_) resume_->end();
        resume_ = std::move(watch);
    }

    bool watch_changes(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard hold(notice_->mutex);
            notice_->changed = std::move(changed);
        }
        if (bus_) subscribe();
        return true;
    }

    std::optional<bool> locked() override {
        std::lock_guard lock(mutex_);
        const auto now = Steady::now();
        bool again = false;
        {
            std::lock_guard hold(notice_->mutex);
            again = std::exchange(notice_->asked_again, false);
        }
        if (now < answer_until_ && !again) return answer_;
        answer_until_ = now + kKeepAnswer;
        answer_ = ask(now);
        return answer_;
    }

private:
    std::optional<bool> ask(Steady::time_point now) {
        if (!bus_ && !connect(now)) return std::nullopt;
        GError* error = nullptr;
        // "auto" is the session of the caller, else the user's graphical session.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            if (g_dbus_connection_is_closed(bus_)) {
                if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
                subscription_ = 0;
                g_object_unref(bus_);
                bus_ = nullptr;
            }
            // No logind (or no session): don't ask again for a while.
            answer_until_ = now + kRetryAfter;
            return std::nullopt;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<bool> locked;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        g_variant_unref(reply);
        return locked;
    }

    bool connect(Steady::time_point now) {
        if (now < retry_at_) return false;
        retry_at_ = now + kRetryAfter;
        GError* error = nullptr;
        if (address_) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address_->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        } else {
            bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        }
        g_clear_error(&error);
        if (!bus_) return false;
        // The shared system bus connection ends the process when it closes, unless told not to.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        subscribe();
        return true;
    }

    // Listens for changes of any session's properties, once someone wants to hear of them:
    // the session called "auto" has another object path in the signals, and a change of
    // another session only costs one question more.
    void subscribe() {
        {
            std::lock_guard hold(notice_->mutex);
            if (subscription_ != 0 || !notice_->changed) return;
        }
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.login1", "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
            "org.freedesktop.login1.Session", G_DBUS_SIGNAL_FLAGS_NONE, &LogindLockState::on_changed,
            new std::shared_ptr<LockNotice>(notice_),
            [](gpointer data) { delete static_cast<std::shared_ptr<LockNotice>*>(data); });
    }

    static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           gpointer data) {
        const auto& notice = *static_cast<std::shared_ptr<LockNotice>*>(data);
        std::function<void()> changed;
        {
            std::lock_guard hold(notice->mutex);
            notice->asked_again = true;
            changed = notice->changed;
        }
        if (changed) changed();
    }

    std::mutex mutex_;
    std::optional<std::string> address_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    const std::shared_ptr<LockNotice> notice_ = std::make_shared<LockNotice>();
    Steady::time_point retry_at_{};
    Steady::time_point answer_until_{};
    std::optional<bool> answer_;
    std::shared_ptr<ResumeWatch> resume_;
};

}  // namespace

std::unique_ptr<LockStateSource> make_logind_lock_state_source(std::optional<std::string> bus_address) {
    return std::make_unique<LogindLockState>(std::move(bus_address));
}

}  // namespace corvanel::platform
