/*
 * Plays the desktop's side of the tray icon protocol on a D-Bus bus, so that a test can find a
 * program's icon and click through its menu. start() joins the bus, exports a watcher object, runs
 * its callbacks on a separate thread and then claims the watcher's name. Registering programs go
 * into a list that this thread fills and the caller's thread copies, under one mutex. A caller
 * gets an Item from item_of() and hands it to click() or menu_text(), which fetch the menu anew
 * with blocking calls.
 */
#include "notification_area.h"

#include <gio/gio.h>

#include <ctime>
#include <mutex>
#include <thread>

namespace corvanel::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// GDBus checks incoming calls against this description before it runs the handlers below, so
// on_method() can unpack its argument without testing the type, and on_property() sees just these
// three names.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";
// Applies to a single call. A click makes several in a row and can take longer in total.
constexpr int kCallTimeoutMs = 10000;

// Takes ownership of the error and frees it, so the caller must not use it again. Null is allowed.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// One entry of a dbusmenu layout.
struct MenuNode {
    int id = 0;
    // Stays empty when the entry has no label, as a separator does; write_text() shows such an
    // entry as "-".
    std::string label;
    std::vector<MenuNode> children;
};

MenuNode read_node(GVariant* node) {
    MenuNode out;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand over new references to both containers, which are released at the end
    // of the function.
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &properties, &children);
    const char* label = nullptr;
    // "&s" borrows the text from `properties`, so it is copied into the node before that variant
    // is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) out.label = label;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
        // Children come wrapped in a variant of their own. Both the wrapper and its content are
        // new references, and both are released once the child has been copied.
        GVariant* child = g_variant_get_variant(boxed);
        out.children.push_back(read_node(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return out;
}

void write_text(const MenuNode& node, int depth, std::string& text) {
    // Writes the children and not the node itself, so the root, which a user doesn't see as an
    // entry, is left out. At depth 1 the label "25%" becomes a line with two leading spaces.
    for (const auto& child : node.children) {
        text += std::string(static_cast<std::size_t>(depth) * 2, ' ') + (child.label.empty() ? "-" : child.label) + "\n";
        write_text(child, depth + 1, text);
    }
}

}  // namespace

struct NotificationArea::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    std::thread thread;
    std::mutex mutex;
    std::vector<Item> items;

    // Also cleans up after a start() that failed halfway, hence the tests for null and 0. The
    // thread is joined before the object is unregistered, because the callbacks on it use this
    // state.
    ~State() {
        if (loop != nullptr) g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
        if (connection != nullptr) {
            if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
    }

    // A call on the bus; the reply, or nothing with the reason in `error`.
    GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* arguments, const char* reply_type, std::string& error) {
        GError* failure = nullptr;
        // Blocks until the answer comes or the time is up. A reply of another type than
        // `reply_type` counts as a failure. The caller owns the reply and must release it; on
        // success `error` keeps what it held.
        GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method,
                                                      arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      kCallTimeoutMs, nullptr, &failure);
        if (reply == nullptr) error = std::string(method) + ": " + take_error(failure);
        return reply;
    }

    // Takes two steps: the icon's "Menu" property gives the path of the menu object, then that
    // object gives its layout. `menu_path` must come in empty and is handed back, since event()
    // needs it.
    std::optional<MenuNode> menu(const Item& item, std::string& menu_path, std::string& error) {
        GVariant* reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", error);
        if (reply == nullptr) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        // A value of another type leaves the path empty, which is reported below as an item
        // without a menu.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) menu_path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        if (menu_path.empty()) {
            error = "the item names no menu";
            return std::nullopt;
        }
        reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", error);
        if (reply == nullptr) return std::nullopt;
        // The reply is a revision number followed by the root entry, so the layout is child 1. The
        // request asked for entry 0, depth -1 (no limit) and an empty list of names, which means
        // every property.
        GVariant* root = g_variant_get_child_value(reply, 1);
        auto node = read_node(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return node;
    }

    // `id` must come from a layout of the same menu. True means that the program answered the
    // call, not that what the click started has finished.
    bool event(const Item& item, const std::string& menu_path, int id, const char* kind, std::string& error) {
        GVariant* reply =
            call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), static_cast<guint32>(std::time(nullptr))),
                 "()", error);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }
};

namespace {

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<NotificationArea::State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        // For example, "/icon" sent by ":1.5" is stored as that connection with that path, while
        // "org.example.App" is stored as the bus name with "/StatusNotifierItem". The text is
        // borrowed from the parameters and copied into the item.
        g_variant_get(parameters, "(&s)", &service);
        // An item names its object path (its connection is the sender) or a bus name
        // whose object sits at the protocol's fixed path.
        NotificationArea::Item item = service[0] == '/' ? NotificationArea::Item{sender, service}
                                                        : NotificationArea::Item{service, "/StatusNotifierItem"};
        // This runs on the loop's thread, while item_of() may be copying the list on the caller's.
        std::lock_guard lock(state->mutex);
        state->items.push_back(std::move(item));
    }
    // Neither method returns a value, so one empty answer serves both. A host that registers is
    // accepted and not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data) {
    auto* state = static_cast<NotificationArea::State*>(data);
    // Says that a host is there to show icons, as a program may ask for this before it registers
    // one.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    // An entry is the bus name and the path joined, such as ":1.5/StatusNotifierItem".
    for (const auto& item : state->items) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&names);
}

}  // namespace

// On failure returns null with the reason in `error`. The early returns destroy `state`, and its
// destructor undoes the steps taken so far.
std::unique_ptr<NotificationArea> NotificationArea::start(const std::string& address, std::string& error) {
    auto state = std::make_unique<State>();
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    // Everything made here calls back on the context that the thread below runs.
    g_main_context_push_thread_default(state->context);
    GError* failure = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (state->connection != nullptr) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
        // Passes the plain pointer to the callbacks. It stays valid when the unique_ptr is moved
        // into the NotificationArea, because the State itself stays where it is.
        state->registration = g_dbus_connection_register_object(state->connection, "/StatusNotifierWatcher",
                                                                info->interfaces[0], &vtable, state.get(), nullptr,
                                                                &failure);
        g_dbus_node_info_unref(info);
    }
    g_main_context_pop_thread_default(state->context);
    // The object is registered only after a successful connection, so `failure` holds the error of
    // whichever step failed.
    if (state->connection == nullptr || state->registration == 0) {
        error = "the notification area couldn't join the bus: " + take_error(failure);
        return nullptr;
    }
    // Started before the name is requested, so that programs which register as soon as the name
    // appears find an object with a running loop behind it.
    state->thread = std::thread([context = state->context, loop = state->loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    // 4: don't queue; 1 in the answer: the name is ours.
    GVariant* reply = state->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kWatcherName, 4u), "(u)", error);
    if (reply == nullptr) return nullptr;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) {
        error = "the watcher's name is taken";
        return nullptr;
    }
    return std::unique_ptr<NotificationArea>(new NotificationArea(std::move(state)));
}

NotificationArea::NotificationArea(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State.
NotificationArea::~NotificationArea() = default;

std::optional<NotificationArea::Item> NotificationArea::item_of(pid_t pid) {
    std::vector<Item> items;
    {
        std::lock_guard lock(state_->mutex);
        // Copies the list so that the mutex isn't held during the bus calls below, which would
        // make a registering program wait.
        items = state_->items;
    }
    for (const auto& item : items) {
        std::string error;
        GVariant* reply = state_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", g_variant_new("(s)", item.bus_name.c_str()), "(u)",
                                       error);
        // A name without an owner, such as that of a program that has ended, is skipped.
        if (reply == nullptr) continue;
        guint32 owner = 0;
        g_variant_get(reply, "(u)", &owner);
        g_variant_unref(reply);
        if (static_cast<pid_t>(owner) == pid) return item;
    }
    // Also the answer while the program hasn't registered yet, so a caller may need to ask again.
    return std::nullopt;
}

// Nothing means success; otherwise the text says what went wrong. An empty `labels` sends no event
// and succeeds.
std::optional<std::string> NotificationArea::click(const Item& item, const std::vector<std::string>& labels) {
    std::string error;
    std::string menu_path;
    const auto root = state_->menu(item, menu_path, error);
    if (!root) return error;
    const MenuNode* node = &*root;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // An entry whose label grows a note, such as "Check for updates (Couldn't check)",
        // is found by its start.
        const MenuNode* next = nullptr;
        // An exact label replaces a match by its start, whichever comes first in the menu. The "
        // (" keeps "Open" from matching "Open editor".
        for (const auto& child : node->children)
            if (child.label == labels[i] || (next == nullptr && child.label.starts_with(labels[i] + " ("))) next = &child;
        if (next == nullptr) return "no entry \"" + labels[i] + "\" in the menu:\n" + menu_text(item);
        node = next;
        // A host opens each submenu on the way, as the user's pointer does.
        const bool last = i + 1 == labels.size();
        // For "Brightness" and "25%" this sends "opened" to the first and "clicked" to the second.
        // The walk stays on the layout read at the start, even if the program changes its menu
        // meanwhile.
        if (!state_->event(item, menu_path, node->id, last ? "clicked" : "opened", error)) return error;
    }
    return std::nullopt;
}

std::string NotificationArea::menu_text(const Item& item) {
    std::string error;
    std::string menu_path;
    const auto root = state_->menu(item, menu_path, error);
    // The reason takes the menu's place in the result, so click() can put either one into its
    // message.
    if (!root) return error;
    std::string text;
    write_text(*root, 0, text);
    return text;
}

}  // namespace corvanel::testing
