// The notification area's side of bench/obs_catalog.sh: it asks the program's icon menu
// (com.canonical.dbusmenu on the session bus) as a panel does when the user opens it, again
// and again, and times each answer.
//
//   corvanel_bench_menu_probe poll PID INTERVAL_MS STOP_FILE
//       Finds the icon of process PID (the bus name org.kde.StatusNotifierItem-PID-N and
//       its "Menu" object), then every INTERVAL_MS calls AboutToShow(0) and GetLayout(0, -1,
//       []) until STOP_FILE exists. Prints one line per round: "EPOCH MS", the time the round
//       began (seconds since the epoch) and how long the two answers took together, in
//       milliseconds. A call is given two minutes, so a stall shows as its length; a failed
//       call prints "EPOCH MS failed: <message>". Ends with 1 when no icon shows within 60 s.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallTimeoutMs = 120'000;

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The icon's bus name, or "" while it has none.
std::string item_name(GDBusConnection* bus, const std::string& pid) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!names) return "";
    const std::string prefix = "org.kde.StatusNotifierItem-" + pid + "-";
    std::string found;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::string(name).rfind(prefix, 0) == 0) found = name;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
}

std::string menu_path(GDBusConnection* bus, const std::string& item) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
}

// One call; "" when it was answered, else the error's message.
std::string call(GDBusConnection* bus, const std::string& item, const std::string& path, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), path.c_str(), "com.canonical.dbusmenu", method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return "";
    }
    std::string message = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return message;
}

int poll(const std::string& pid, std::chrono::milliseconds interval, const std::string& stop_file) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        std::fputs("menu_probe: no session bus\n", stderr);
        return 1;
    }
    std::string item, path;
    for (const auto limit = Clock::now() + std::chrono::seconds(60); Clock::now() < limit;) {
        item = item_name(bus, pid);
        if (!item.empty()) path = menu_path(bus, item);
        if (!path.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (path.empty()) {
        std::fprintf(stderr, "menu_probe: process %s showed no icon menu\n", pid.c_str());
        return 1;
    }
    auto next = Clock::now();
    while (::access(stop_file.c_str(), F_OK) != 0) {
        const double began = epoch_now();
        const auto start = Clock::now();
        std::string failed = call(bus, item, path, "AboutToShow", g_variant_new("(i)", 0));
        if (failed.empty()) {
            failed = call(bus, item, path, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (failed.empty()) {
            std::printf("%.3f %.1f\n", began, ms);
        } else {
            std::printf("%.3f %.1f failed: %s\n", began, ms, failed.c_str());
        }
        std::fflush(stdout);
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
    g_object_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "poll") {
        return poll(argv[2], std::chrono::milliseconds(std::stol(argv[3])), argv[4]);
    }
    std::fputs("usage: corvanel_bench_menu_probe poll PID INTERVAL_MS STOP_FILE\n", stderr);
    return 2;
}
