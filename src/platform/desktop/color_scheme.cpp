#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/desktop/desktop_icons.h"

namespace corvanel::platform {
namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

constexpr int kPortalTimeoutMs = static_cast<int>(DesktopColorScheme::kPortalWait.count());

// Whether a session bus is known without autolaunching one (which would start a process).
bool session_bus_known(const Environment& env) {
    if (const auto address = env.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
    const auto runtime = env.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// The setting's value, which comes wrapped in one or two variants depending on the portal's
// version; none when it isn't a number.
std::optional<ColorScheme> scheme_of(GVariant* wrapped) {
    std::unique_ptr<GVariant, GVariantUnref> value(g_variant_ref(wrapped));
    while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
        value.reset(g_variant_get_variant(value.get()));
    }
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    switch (g_variant_get_uint32(value.get())) {
        case 1:
            return ColorScheme::dark;
        case 2:
            return ColorScheme::light;
        default:
            return ColorScheme::no_preference;
    }
}

}  // namespace

// The portal's setting as last heard over one session connection.
struct DesktopColorScheme::Portal {
    Portal() : context(g_main_context_new()) {}
    ~Portal() {
        drop();
        // A connection still being made finishes on a thread of GLib's own and is told on
        // `context`, which nobody runs any more: it is let go there.
        if (connected) g_object_unref(connected);
        g_main_context_unref(context);
    }
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // The setting, or none when no portal answers (or the bus isn't connected yet).
    std::optional<ColorScheme> ask() {
        std::lock_guard lock(mutex);
        if (bus && g_dbus_connection_is_closed(bus)) drop();
        if (!bus && !follow()) return std::nullopt;
        // The changes told since the last call; their handlers run here, under the lock.
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (!known) read();
        return value;
    }

private:
    // The process's shared session connection, made in the background: a bus that takes the
    // connection but never finishes its greeting holds a thread of GLib's, never the caller,
    // who waits for it `kPortalWait` at most and finds it made on a later call.
    bool connect() {
        if (!connecting) {
            connecting = true;
            g_main_context_push_thread_default(context);
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Portal::on_connected, this);
            g_main_context_pop_thread_default(context);
        }
        bool late = false;
        GSource* timer = g_timeout_source_new(kPortalTimeoutMs);
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, context);
        while (connecting && !late) g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        if (connecting || !connected) return false;
        bus = std::exchange(connected, nullptr);
        return true;
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Portal*>(data);
        GError* raw_error = nullptr;
        self->connected = g_bus_get_finish(result, &raw_error);
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        self->connecting = false;
    }

    // Subscribes to the portal's name and setting on the process's session connection,
    // before the first read, so that no change falls between the two.
    bool follow() {
        if (!connect()) return false;
        // The shared connection would otherwise end the process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_main_context_push_thread_default(context);
        owner_subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, &Portal::on_owner, this, nullptr);
        setting_subscription = g_dbus_connection_signal_subscribe(
            bus, kPortalName, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
            &Portal::on_setting, this, nullptr);
        g_main_context_pop_thread_default(context);
        known = false;
        return true;
    }

    void drop() {
        if (!bus) return;
        g_dbus_connection_signal_unsubscribe(bus, owner_subscription);
        g_dbus_connection_signal_unsubscribe(bus, setting_subscription);
        // Signals already queued for the subscriptions are let go.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_object_unref(bus);
        bus = nullptr;
    }

    void read() {
        GError* raw_error = nullptr;
        std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
            bus, kPortalName, kPortalPath, kSettings, "Read",
            g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &raw_error));
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (reply) {
            std::unique_ptr<GVariant, GVariantUnref> wrapped(g_variant_get_child_value(reply.get(), 0));
            value = scheme_of(wrapped.get());
        } else {
            value = std::nullopt;
        }
        // A portal too busy to answer in time is asked again next time; any other answer
        // stands until the portal says otherwise or its name changes hands.
        known = !(error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
    }

    static void on_owner(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
        auto* self = static_cast<Portal*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        const char* new_owner = "";
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        // Gone: no portal answers. Come (or replaced): ask the new one.
        self->value = std::nullopt;
        self->known = new_owner[0] == '\0';
    }

    static void on_setting(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data) {
        auto* self = static_cast<Portal*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const char* key = "";
        GVariant* raw_value = nullptr;
        g_variant_get(parameters, "(&s&sv)", nullptr, &key, &raw_value);
        std::unique_ptr<GVariant, GVariantUnref> changed(raw_value);
        if (std::string_view(key) != kColorSchemeKey) return;
        self->value = scheme_of(changed.get());
        self->known = true;
    }

    std::mutex mutex;
    GMainContext* context;  // where the subscriptions' signals and the connection wait for the next call
    bool connecting = false;                // the connection is being made
    GDBusConnection* connected = nullptr;   // made, not yet taken by `connect`
    GDBusConnection* bus = nullptr;
    guint owner_subscription = 0;
    guint setting_subscription = 0;
    bool known = false;                // `value` is the portal's current answer
    std::optional<ColorScheme> value;  // none: no portal answers
};

DesktopColorScheme::DesktopColorScheme(const Environment& env)
    : env_(env), portal_(std::make_unique<Portal>()) {}

DesktopColorScheme::~DesktopColorScheme() = default;

ColorScheme DesktopColorScheme::color_scheme() const {
    if (session_bus_known(env_)) {
        if (const auto scheme = portal_->ask()) return *scheme;
    }
    const auto prefer_dark = gtk_setting(env_, "gtk-application-prefer-dark-theme");
    if (prefer_dark && (*prefer_dark == "1" || *prefer_dark == "true")) return ColorScheme::dark;
    return ColorScheme::no_preference;
}

}  // namespace corvanel::platform
