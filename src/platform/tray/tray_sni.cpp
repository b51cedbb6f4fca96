// The notification-area icon spoken straight over the session bus with GDBus: the icon is a
// StatusNotifierItem and its menu a com.canonical.dbusmenu object, so the program showing it
// loads no toolkit. Hosts open the menu on a click (the item says it is only a menu), so the
// editor opens from "Open editor".
//
// Bus names and objects:
//   name    org.kde.StatusNotifierItem-<pid>-<n> (the connection's unique name when taken)
//   /StatusNotifierItem  org.kde.StatusNotifierItem
//   /MenuBar             com.canonical.dbusmenu
// The item registers with org.kde.StatusNotifierWatcher whenever a watcher is on the bus.
//
// Menu item ids are never reused while the program runs: an event a host sends for an item
// of a menu that has since been replaced finds no item, rather than the one that took its
// place.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/tray/tray.h"

namespace corvanel::platform {

namespace {

// These names are matched as well as sent: on_method and on_get_property compare the interface of
// an incoming call with kMenuInterface and kItemInterface, so both must stay equal to the
// interface names in kIntrospection.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Serves both as the IconName told to hosts and as the stem of the file written, "corvanel.svg". A
// host looks that name up in the IconThemePath folder, so the two must agree.
constexpr const char* kIconName = "corvanel";
constexpr const char* kCouldNotMake = "The notification-area icon couldn't be made";

// start() takes the interfaces by position, the item first and the menu second, so their order
// here matters. GDBus checks a call's arguments against these signatures before on_method sees it,
// which is why the g_variant_get formats in menu_method need no type check of their own. Replies
// are checked against the "out" types too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Drops one full reference. A freshly built GVariant is floating and has to go through
// g_variant_ref_sink before a VariantPtr holds it; values got with an "@" format are already full
// references.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// dbusmenu labels mark a mnemonic with "_"; a literal one is written twice.
std::string menu_label(const std::string& text) {
    // Works byte by byte: "save_as" becomes "save__as". UTF-8 text comes through whole, since the
    // byte for "_" never occurs inside a multi-byte character.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// The pictures as StatusNotifierItem pixmaps: ARGB32, not premultiplied, in network byte
// order.
VariantPtr icon_pixmaps(const std::vector<TrayPicture>& pictures) {
    // The builder is given its type up front, so a list with no usable picture still ends as a
    // valid empty a(iiay).
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const TrayPicture& picture : pictures) {
        // Has to come before the cast below, which would turn a negative size into a huge unsigned
        // one.
        if (picture.size <= 0) continue;
        const auto side = static_cast<std::size_t>(picture.size);
        // Four bytes a pixel: a picture of size 22 must hold 22 × 22 × 4 = 1936 bytes. The check
        // also keeps the i + 3 index below within the data.
        if (picture.rgba.size() != side * side * 4) continue;
        std::string argb;
        argb.reserve(picture.rgba.size());
        for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
            // Alpha moves from last to first: the bytes 10, 20, 30, 255 (red, green, blue, alpha)
            // go out as 255, 10, 20, 30. Writing single bytes in this order gives network order on
            // any machine.
            argb += static_cast<char>(picture.rgba[i + 3]);
            for (std::size_t c = 0; c < 3; ++c) argb += static_cast<char>(picture.rgba[i + c]);
        }
        // The bytes are copied into the variant, so `argb` may go away at the end of the round.
        // The variant is floating, and "@ay" below takes it over.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add_value(&builder, g_variant_new("(ii@ay)", picture.size, picture.size, bytes));
    }
    return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// Makes a new floating array each time, for the caller to hand on to a container or a reply. The
// element type must be named because an empty array has no element to take it from.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

class StatusNotifierTray;

// How the icon's file, written on another thread, reaches the icon: only on the loop thread,
// and only while the icon is there.
struct IconLink {
    // Set by the tray's constructor and cleared by its destructor. It has no lock, so the writing
    // thread may carry the link around but must not read this.
    StatusNotifierTray* tray = nullptr;
};

// Answers the hosts' D-Bus calls from a menu kept in memory: set_menu swaps in a new tree and
// signals it, hosts read it back through menu_method, and a click travels through event and
// deliver to the chosen handler. Construct it, then call start() once. GDBus and the idle sources
// hold a plain pointer to the object, so it can't be copied, and its destructor withdraws each of
// them. The state has no lock because all of this runs on the loop thread.
class StatusNotifierTray final : public Tray {
public:
    // Takes over the caller's reference to `bus`; the destructor gives it back, also when start()
    // fails.
    StatusNotifierTray(GDBusConnection* bus, std::string icon_folder, VariantPtr pixmaps)
        : bus_(bus), icon_folder_(std::move(icon_folder)), pixmaps_(std::move(pixmaps)) {
        // With the root in place from the beginning, a host that asks for the layout before the
        // first set_menu gets an empty menu instead of an unknown-id error.
        menu_.nodes.push_back(Node{});  // the root, id 0
        menu_.by_id[0] = 0;
        link_->tray = this;
    }

    ~StatusNotifierTray() override {
        // From here on, a file write that finishes late finds no tray and does nothing.
        link_->tray = nullptr;
        // Clicks not yet delivered are dropped. Removing a source also runs its destroy function,
        // which frees the Pending. The ids here are all of live sources, since deliver takes its
        // own out before it calls the handler.
        for (guint source : pending_) g_source_remove(source);
        // A zero marks a step that start() didn't reach or that failed, so a half-started tray can
        // be destroyed the same way.
        if (watch_ != 0) g_bus_unwatch_name(watch_);
        if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
        if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
        // Sent without waiting for an answer. The connection is shared within the process and may
        // outlive the tray, so the name has to be given up explicitly rather than left to go with
        // the connection.
        if (owns_name_) {
            g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName",
                                   g_variant_new("(s)", service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   -1, nullptr, nullptr, nullptr);
        }
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }

    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    // Objects first, then the name, then the watch: by the time a watcher hears of the service,
    // both objects answer on it. A failure returns at once and leaves what was already registered
    // to the destructor. Failing to get the bus name is not an error.
    tl::expected<void, std::string> start() {
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (info_ == nullptr) return tl::unexpected(std::string(kCouldNotMake));
        // One table serves both objects, and the callbacks tell them apart by the interface name.
        // There is no setter because all the properties are declared read-only.
        static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
        item_object_ = g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this,
                                                         nullptr, nullptr);
        menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, info_->interfaces[1], &vtable, this,
                                                         nullptr, nullptr);
        // Registration returns 0 on failure, for example when the connection already has this
        // interface at the path.
        if (item_object_ == 0 || menu_object_ == 0) return tl::unexpected(std::string(kCouldNotMake));

        // Counts over the whole process: in process 1234 the first tray asks for the name ending
        // in "-1234-1" and the next for "-1234-2".
        static int made = 0;
        const std::string wanted =
            "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        // Blocks the loop until the bus daemon replies or the default timeout passes. A failed
        // call gives a null reply and leaves `result` at 0, which counts as not owning the name.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", wanted.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        owns_name_ = result == 1;  // the primary owner
        // Must be set before the watch below, whose callback sends it to the watcher.
        service_ = owns_name_ ? wanted : std::string(g_dbus_connection_get_unique_name(bus_));

        // Called at once when a watcher is there, and again every time one appears.
        watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, nullptr, this, nullptr);
        return {};
    }

    tl::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) override {
        // The new tree is built to the side while ids_ still holds the numbers of the menu now
        // showing; id_for looks them up there. Replacing ids_ any earlier would give every item a
        // new number.
        Menu menu;
        menu.nodes.push_back(Node{});
        menu.by_id[0] = 0;
        std::map<std::string, std::int32_t> ids;
        add_items(menu, 0, items, "", ids);
        menu_ = std::move(menu);
        ids_ = std::move(ids);  // an item that is gone gives up its number for good
        // Raised after the swap and before the signal, so a host that reacts with GetLayout gets
        // the new tree with the revision it was told. The parent 0 in the signal is the root: the
        // whole layout is to be read again.
        ++revision_;
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
        return {};
    }

    // Handed to the file-written callback in place of the tray itself, as the shared link may
    // outlive the tray.
    const std::shared_ptr<IconLink>& link() const { return link_; }

    // The icon's file is in the icon folder: hosts that look the icon up by name find it now.
    void name_icon() {
        if (icon_named_) return;
        // Set before the signal, because hosts answer NewIcon by reading IconName again. Later
        // calls do nothing, so the signal goes out at most once.
        icon_named_ = true;
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
    }

    void set_tooltip(const std::string& text) override {
        // Callers may set the same text as often as they like without waking the hosts.
        if (text == tooltip_) return;
        tooltip_ = text;
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                      nullptr);
    }

    void set_chosen_handler(std::function<void(const std::string&)> chosen) override {
        // An empty function is allowed: deliver then drops the click.
        chosen_ = std::move(chosen);
    }

private:
    // The defaults describe the root: id 0, a submenu, no label. Children are positions rather
    // than pointers because the vector they live in moves its nodes as it grows.
    struct Node {
        std::int32_t id = 0;
        TrayItem::Kind kind = TrayItem::Kind::Submenu;  // the root holds the top level
        std::string label;
        bool enabled = true;
        bool checked = false;
        // The item's id text, unescaped; empty for items that can't be chosen, whose clicks
        // event() ignores.
        std::string chosen_id;
        std::vector<std::size_t> children;  // positions in Menu::nodes
    };
    // by_id has an entry for each node, the root included, and holds positions, so it stays right
    // when the whole Menu is moved into menu_.
    struct Menu {
        std::vector<Node> nodes;  // the root first
        std::unordered_map<std::int32_t, std::size_t> by_id;
        // Null for an unknown id. The pointer is good only until the next set_menu, so it must not
        // be kept across a return to the loop.
        const Node* find(std::int32_t id) const {
            const auto at = by_id.find(id);
            return at == by_id.end() ? nullptr : &nodes[at->second];
        }
    };
    // One click waiting on the loop, owned by its GLib source. The id is a copy because the node
    // it came from may be gone by the time it is delivered.
    struct Pending {
        StatusNotifierTray* tray;
        std::string id;
        guint source = 0;
    };

    std::int32_t next_id() {
        // Numbers start at 1, as 0 is the root's. After 2147483647 the count starts over at 1,
        // since adding to that maximum would overflow a signed integer.
        if (last_id_ == std::numeric_limits<std::int32_t>::max()) last_id_ = 0;
        return ++last_id_;
    }

    // An item keeps its number across rebuilds while it stays in the menu, so a host that
    // read the layout just before a rebuild still reaches it. An item is known by its id
    // text, or, without one (submenus, separators), by its text and kind under its parent;
    // a second item known the same way under the same parent is told apart by its order.
    std::int32_t id_for(const std::string& identity, std::map<std::string, std::int32_t>& ids) {
        // `ids` holds what this rebuild has already used, ids_ what the last one did. Two
        // separators in the same submenu share an identity, so the first gets the key ending in 0
        // and the second the one ending in 1. If the first is then removed, the one that is left
        // takes key 0 and with it the first one's number.
        for (int n = 0;; ++n) {
            const std::string key = identity + '\x1f' + std::to_string(n);
            if (ids.contains(key)) continue;
            const auto kept = ids_.find(key);
            const std::int32_t id = kept != ids_.end() ? kept->second : next_id();
            ids.emplace(key, id);
            return id;
        }
    }

    void add_items(Menu& menu, std::size_t parent, const std::vector<TrayItem>& items, const std::string& under,
                   std::map<std::string, std::int32_t>& ids) {
        // Depth first: an item's node is added, then everything below it. `parent` is a position
        // and not a reference, since each push_back may move the nodes.
        for (const auto& item : items) {
            Node node;
            // An item with an id is "#" and that id, without its parent, so it keeps its number
            // when moved to another submenu. Without one, the parent's identity leads: a top-level
            // submenu "Recent" is the separator byte and "2Recent", and a separator inside it adds
            // that byte and "3". Renaming "Recent" therefore gives new numbers to it and to the
            // items without ids below it.
            const std::string identity =
                item.id.empty() ? under + '\x1e' + std::to_string(static_cast<int>(item.kind)) + item.text
                                : "#" + item.id;
            node.id = id_for(identity, ids);
            node.kind = item.kind;
            node.label = menu_label(item.text);
            node.enabled = item.enabled;
            node.checked = item.checked;
            node.chosen_id = item.id;
            // Taken before the push_back, when the size is the position the new node will get.
            const std::size_t at = menu.nodes.size();
            menu.by_id[node.id] = at;
            menu.nodes.push_back(std::move(node));
            menu.nodes[parent].children.push_back(at);
            // Children given to any other kind of item are left out.
            if (item.kind == TrayItem::Kind::Submenu) add_items(menu, at, item.children, identity, ids);
        }
    }

    // The property names a caller asked for; all of them when it names none.
    using Names = std::vector<std::string>;
    // "&s" borrows each string from `names`; the copies in the result don't depend on it.
    static Names names_in(GVariant* names) {
        Names out;
        GVariantIter at;
        g_variant_iter_init(&at, names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(&at, "&s", &name)) out.emplace_back(name);
        return out;
    }

    static GVariant* properties(const Node& node, const Names& names) {
        // Returns a floating dictionary for the caller to place in a container or sink.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        const auto add = [&](const char* name, GVariant* value) {
            if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
                g_variant_builder_add(&builder, "{sv}", name, value);
            } else {
                // The value was built before the name was checked, so an unwanted one must be
                // freed here: sinking makes the floating reference a real one, and the unref drops
                // it.
                g_variant_unref(g_variant_ref_sink(value));
            }
        };
        // The root is only a container and has no label, state or type to report.
        if (node.id == 0) {
            add("children-display", g_variant_new_string("submenu"));
            return g_variant_builder_end(&builder);
        }
        if (node.kind == TrayItem::Kind::Separator) {
            add("type", g_variant_new_string("separator"));
        } else {
            add("label", g_variant_new_string(node.label.c_str()));
        }
        add("enabled", g_variant_new_boolean(node.enabled));
        add("visible", g_variant_new_boolean(TRUE));
        // Only check items carry a toggle; for the others a host finds no toggle property at all.
        if (node.kind == TrayItem::Kind::Check) {
            add("toggle-type", g_variant_new_string("checkmark"));
            add("toggle-state", g_variant_new_int32(node.checked ? 1 : 0));
        }
        if (node.kind == TrayItem::Kind::Submenu) add("children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&builder);
    }

    // (ia{sv}av): the item and its children `depth` levels down (all of them when negative).
    GVariant* layout(const Node& node, int depth, const Names& names) const {
        // With depth 1 from the root, the top-level items are listed but their own children arrays
        // stay empty. With -1, the depth goes to -2, -3 and so on and never meets 0, so the
        // recursion stops only at items without children. Each floating child is taken over by
        // "v", and g_variant_new uses up the builder.
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (depth != 0) {
            for (std::size_t child : node.children) {
                g_variant_builder_add(&children, "v", layout(menu_.nodes[child], depth - 1, names));
            }
        }
        return g_variant_new("(i@a{sv}av)", node.id, properties(node, names), &children);
    }

    static bool is_click(const char* event_id) { return g_strcmp0(event_id, "clicked") == 0; }

    // A click on an item with an id reaches the chosen handler once the call has returned,
    // on the loop: the handler may replace the menu the click came from.
    bool event(std::int32_t id, const char* event_id) {
        // The result says whether the id is known, not whether a click was delivered: false makes
        // Event reply with an error and EventGroup list the id.
        const Node* node = menu_.find(id);
        if (node == nullptr) return false;
        // Other events, disabled items and items without an id are accepted and ignored.
        if (!is_click(event_id) || !node->enabled || node->chosen_id.empty()) return true;
        auto* pending = new Pending{this, node->chosen_id};
        // The source owns `pending`: its destroy function frees it after deliver has run, or when
        // the tray's destructor removes the source. Filling in `source` afterwards is in time
        // because this runs on the loop thread, which can't dispatch the source before event()
        // returns.
        pending->source = g_idle_add_full(G_PRIORITY_DEFAULT, deliver, pending,
                                          [](gpointer data) { delete static_cast<Pending*>(data); });
        pending_.insert(pending->source);
        return true;
    }

    static gboolean deliver(gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        StatusNotifierTray* tray = pending->tray;
        // Comes before the handler runs: should the handler destroy the tray, the destructor won't
        // remove this running source and free `pending` with it.
        tray->pending_.erase(pending->source);
        // A copy, so the handler may replace itself or destroy the tray while it runs. The tray
        // isn't touched after the call.
        const auto chosen = tray->chosen_;
        if (chosen) chosen(pending->id);
        return G_SOURCE_REMOVE;
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        // The call goes to `owner`, the unique name of the watcher that just appeared, and not to
        // whichever program holds the well-known name by the time it arrives.
        const auto* tray = static_cast<const StatusNotifierTray*>(data);
        // A watcher that refuses the item leaves it unseen; nothing to tell the user.
        g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", tray->service_.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    // Null stands for an unknown property. GDBus takes over what is returned, floating or not.
    GVariant* item_property(const gchar* name) const {
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("main");
        if (p == "Title") return g_variant_new_string("Corvanel");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // Until its file is written, hosts take the pixmaps.
        if (p == "IconName") return g_variant_new_string(icon_named_ ? kIconName : "");
        if (p == "IconThemePath") return g_variant_new_string(icon_folder_.c_str());
        // This variant is kept for the tray's whole life, so the reply gets a reference of its
        // own; without it, the first read would use up the tray's.
        if (p == "IconPixmap") return g_variant_ref(pixmaps_.get());
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        // The fields are icon name, pixmaps, title and description. The tooltip text goes in as
        // the title.
        if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Static because these values are the same for every menu and don't change.
    static GVariant* menu_property(const gchar* name) {
        const std::string_view p = name;
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                     const gchar* name, GError** error, gpointer data) {
        const auto* tray = static_cast<const StatusNotifierTray*>(data);
        GVariant* value =
            g_strcmp0(interface, kItemInterface) == 0 ? tray->item_property(name) : menu_property(name);
        // GDBus needs the error set whenever null is returned.
        if (value == nullptr)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }

    static void unknown_id(GDBusMethodInvocation* call, std::int32_t id) {
        // Answering uses up the invocation, so callers return straight after this and must not
        // answer again.
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No menu item %d", id);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer data) {
        auto* tray = static_cast<StatusNotifierTray*>(data);
        // The item's methods (Activate, SecondaryActivate, ContextMenu, Scroll) do nothing:
        // hosts show the menu themselves.
        if (g_strcmp0(interface, kMenuInterface) != 0) {
            // A null value is sent as an empty reply, which fits since none of the item's methods
            // declares an "out" argument.
            g_dbus_method_invocation_return_value(call, nullptr);
            return;
        }
        tray->menu_method(method, args, call);
    }

    // Each branch must answer the call exactly once: a call left unanswered keeps the host waiting
    // until its timeout.
    void menu_method(const std::string_view method, GVariant* args, GDBusMethodInvocation* call) {
        if (method == "GetLayout") {
            gint32 parent = 0;
            gint32 depth = 0;
            GVariant* names = nullptr;
            g_variant_get(args, "(ii@as)", &parent, &depth, &names);
            // "@as" gave a full reference; holding it here frees it on the unknown-id path too.
            const VariantPtr hold(names);
            const Node* node = menu_.find(parent);
            if (node == nullptr) return unknown_id(call, parent);
            // Revision and tree are read in one go on the loop thread, so no set_menu can come
            // between them.
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(u@(ia{sv}av))", revision_, layout(*node, depth, names_in(names))));
        } else if (method == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(args, "(@ai@as)", &ids, &names);
            const VariantPtr hold_ids(ids);
            const VariantPtr hold_names(names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            const Names wanted_names = names_in(names);
            const auto add = [&](const Node& node) {
                g_variant_builder_add(&out, "(i@a{sv})", node.id, properties(node, wanted_names));
            };
            gsize count = 0;
            // Points into `ids`, which hold_ids keeps alive until the end of the branch.
            const auto* wanted =
                static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
            // An empty list asks for every item, the root among them.
            if (count == 0) {
                for (const auto& node : menu_.nodes) add(node);
            }
            for (gsize i = 0; i < count; ++i) {
                // Unknown ids are skipped without an error, as the reply has no place for them;
                // the host sees them missing from the answer.
                if (const Node* node = menu_.find(wanted[i])) add(*node);
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &out));
        } else if (method == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(args, "(i&s)", &id, &name);
            const Node* node = menu_.find(id);
            if (node == nullptr) return unknown_id(call, id);
            // The empty name list asks for all the properties, and the one wanted is looked up
            // among them. Asking a normal item for "toggle-state" finds nothing and gets the error
            // below.
            const VariantPtr all(g_variant_ref_sink(properties(*node, {})));
            GVariant* value = g_variant_lookup_value(all.get(), name, nullptr);
            if (value == nullptr) {
                g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "Menu item %d has no property %s", id, name);
                return;
            }
            // The lookup returned a full reference, not a floating one, so "(v)" adds its own and
            // ours is dropped after the reply.
            g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (method == "Event") {
            gint32 id = 0;
            const gchar* event_id = nullptr;
            // The two nulls skip the event's data and timestamp, which aren't used.
            g_variant_get(args, "(i&svu)", &id, &event_id, nullptr, nullptr);
            if (!event(id, event_id)) return unknown_id(call, id);
            g_dbus_method_invocation_return_value(call, nullptr);
        } else if (method == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(args, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            const gchar* event_id = nullptr;
            // An unknown id doesn't stop the rest: for ids 5, 99 and 6 with no item 99, the events
            // for 5 and 6 are handled and the reply lists 99.
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
                if (!event(id, event_id)) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
        } else if (method == "AboutToShow") {
            // No update is needed before showing: set_menu has already announced each change with
            // LayoutUpdated.
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
        } else if (method == "AboutToShowGroup") {
            GVariantIter* ids = nullptr;
            g_variant_get(args, "(ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            while (g_variant_iter_next(ids, "i", &id)) {
                // Known ids need no entry in the reply, since the list of updates needed is always
                // empty; only unknown ones are reported.
                if (menu_.find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(
                call,
                g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        } else {
            // "%s" needs text that ends in a zero byte, which a string_view doesn't promise, hence
            // the std::string.
            g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No method %s", std::string(method).c_str());
        }
    }

    // A reference this object owns, released last in the destructor because the steps before it
    // still use the connection.
    GDBusConnection* bus_;
    std::string icon_folder_;
    VariantPtr pixmaps_;
    GDBusNodeInfo* info_ = nullptr;
    // These three ids stay 0 until start() has made what they name.
    guint item_object_ = 0;
    guint menu_object_ = 0;
    guint watch_ = 0;
    bool owns_name_ = false;
    // The name given to watchers: the requested one, or the connection's unique name.
    std::string service_;
    std::string tooltip_;
    Menu menu_;
    guint32 revision_ = 0;
    std::int32_t last_id_ = 0;
    std::map<std::string, std::int32_t> ids_;  // the numbers of the menu's items, by identity
    // The idle sources of clicks not yet delivered, kept so that the destructor can remove them.
    std::set<guint> pending_;
    std::function<void(const std::string&)> chosen_;
    bool icon_named_ = false;
    // Made before the constructor's body runs, which stores `this` in it, and never replaced, so
    // every copy of the link leads to the same record.
    const std::shared_ptr<IconLink> link_ = std::make_shared<IconLink>();
};

// Called from any thread once the icon's file is written: names the icon on the loop thread,
// if it is still there.
void icon_file_written(std::shared_ptr<IconLink> link) {
    // g_idle_add_full may be called from any thread and runs its function on the default main
    // context. The heap copy of the shared_ptr keeps the link alive until then, and the destroy
    // function frees it. The tray pointer is read only inside the idle function, on the thread
    // that also clears it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto& held = *static_cast<std::shared_ptr<IconLink>*>(data);
            if (held->tray != nullptr) held->tray->name_icon();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<IconLink>(std::move(link)),
        [](gpointer data) { delete static_cast<std::shared_ptr<IconLink>*>(data); });
}

}  // namespace

// Connects, builds the tray, starts it, and only then hands off the file, so a tray that fails to
// start writes nothing. An empty `write_away` is allowed: the icon then stays on its pixmaps.
tl::expected<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(const std::string& icon_svg,
                                                                           const std::string& icon_folder,
                                                                           const std::vector<TrayPicture>& pictures,
                                                                           const WriteAway& write_away) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return tl::unexpected(std::string(kCouldNotMake) + ": the session bus can't be reached");
    // A session bus that goes away takes the icon with it, not the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // From here the tray owns the bus reference, so the early return below needs no clean-up of
    // its own.
    auto tray = std::make_unique<StatusNotifierTray>(bus, icon_folder, icon_pixmaps(pictures));
    if (auto started = tray->start(); !started) return tl::unexpected(started.error());
    // The file is written away from the loop: a disk that is slow or doesn't answer keeps
    // the icon on its pixmaps, and a failed write leaves it there.
    if (write_away) {
        // The callback holds the link and not the tray, so a write that ends after the tray is
        // gone does no harm.
        write_away(std::filesystem::path(icon_folder) / (std::string(kIconName) + ".svg"), icon_svg,
                   [link = tray->link()] { icon_file_written(link); });
    }
    return tray;
}

}  // namespace corvanel::platform
