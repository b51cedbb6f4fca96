#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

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

// The portal answers within a moment or not at all; never hold up a key redraw for long.
constexpr int kPortalTimeoutMs = 250;

// Whether a session bus is known without autolaunching one (which would start a process).
bool session_bus_known(const Environment& env) {
    if (const auto address = env.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
    const auto runtime = env.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
}

std::optional<ColorScheme> portal_color_scheme() {
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus) return std::nullopt;
    // The shared connection would otherwise end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    raw_error = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply) return std::nullopt;
    // The value comes wrapped in one or two variants depending on the portal's version.
    std::unique_ptr<GVariant, GVariantUnref> value(g_variant_get_child_value(reply.get(), 0));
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

ColorScheme DesktopColorScheme::color_scheme() const {
    if (session_bus_known(env_)) {
        if (const auto scheme = portal_color_scheme()) return *scheme;
    }
    const auto prefer_dark = gtk_setting(env_, "gtk-application-prefer-dark-theme");
    if (prefer_dark && (*prefer_dark == "1" || *prefer_dark == "true")) return ColorScheme::dark;
    return ColorScheme::no_preference;
}

CachedColorScheme::CachedColorScheme(std::shared_ptr<const ColorSchemeSource> source, Clock& clock,
                                     std::chrono::nanoseconds max_age)
    : source_(std::move(source)), clock_(clock), max_age_(max_age) {}

ColorScheme CachedColorScheme::color_scheme() const {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic_now();
    if (!asked_ || now - *asked_ >= max_age_) {
        last_ = source_->color_scheme();
        asked_ = now;
    }
    return last_;
}

}  // namespace corvanel::platform
