// The D-Bus notification-area icon on a private session bus, driven the way a panel drives
// it: a watcher it registers with, its properties read, its menu laid out and clicked.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbus.h"
#include "platform/base/files.h"
#include "platform/tray/tray.h"
#include "platform/window/window_icon.h"
#include "render/svg/svg.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ConnectionClose {
    void operator()(GDBusConnection* c) const {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

// Runs the default main context, where the icon and the fakes answer, until `done`.
bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
// The icon drawn at each pixmap size as the program draws it, and a picture of the wrong
// length, which is left out.
std::vector<TrayPicture> icon_pictures() {
    const std::span<const std::uint8_t> svg(reinterpret_cast<const std::uint8_t*>(kProgramIconSvg.data()),
                                            kProgramIconSvg.size());
    std::vector<TrayPicture> pictures;
    for (const int size : kTrayPictureSizes) {
        const auto side = static_cast<std::uint32_t>(size);
        const auto picture = render::render_svg_fit(svg, side, side);
        if (picture) pictures.push_back({size, std::vector<std::uint8_t>(picture->bytes().begin(), picture->bytes().end())});
    }
    pictures.push_back({16, std::vector<std::uint8_t>(16 * 16 * 4 - 1)});
    return pictures;
}

void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

class StatusNotifierTrayTest : public ::testing::Test {
protected:
    // One bus for the whole program: the process's shared session connection stays on it.
    static void SetUpTestSuite() {
        static std::unique_ptr<corvanel::testing::PrivateBus> bus;
        if (bus) return;
        std::string error;
        bus = corvanel::testing::PrivateBus::start(error);
        ASSERT_TRUE(bus) << error;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        bus_ = bus.get();
    }

    void SetUp() override {
        ASSERT_NE(bus_, nullptr);
        client_ = connect();
        ASSERT_TRUE(client_);
        make_tray(write_now);
        // The icon is named once its written file is told on the loop.
        run_pending();
    }

    // Writes the icon's file on the calling thread.
    static void write_now(std::filesystem::path target, std::string bytes, std::function<void()> written) {
        ASSERT_TRUE(make_store_folder(target.parent_path()));
        ASSERT_TRUE(write_file_atomically(target, bytes));
        written();
    }

    void make_tray(const WriteAway& write_away) {
        tray_.reset();
        auto made = make_status_notifier_tray(std::string(kProgramIconSvg), folder_, icon_pictures(), write_away);
        ASSERT_TRUE(made) << made.error();
        tray_ = std::move(*made);
        ++trays_made_;
    }

    // One property of the icon, as a panel reads it.
    Variant item_property(const char* name) const {
        Variant got = call(client_.get(), service(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!got) return got;
        Variant boxed(g_variant_get_child_value(got.get(), 0));
        return Variant(g_variant_get_variant(boxed.get()));
    }

    static Connection connect() {
        return Connection(g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }

    // A call from the panel's side, answered while the loop runs; the error text on failure.
    static Variant call(GDBusConnection* from, const std::string& to, const char* path, const char* interface,
                        const char* method, GVariant* args, std::string* error = nullptr) {
        struct Reply {
            bool done = false;
            GVariant* value = nullptr;
            std::string error;
        } reply;
        g_dbus_connection_call(
            from, to.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* r = static_cast<Reply*>(data);
                GError* e = nullptr;
                r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
                if (e != nullptr) {
                    r->error = e->message;
                    g_error_free(e);
                }
                r->done = true;
            },
            &reply);
        EXPECT_TRUE(run_until([&] { return reply.done; }));
        if (error != nullptr) *error = reply.error;
        return Variant(reply.value);
    }

    Variant menu_call(const char* method, GVariant* args, std::string* error = nullptr) const {
        return call(client_.get(), service(), "/MenuBar", "com.canonical.dbusmenu", method, args, error);
    }

    // The name the icon owns: the nth icon this process made is "-n".
    std::string service() const {
        return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(trays_made_);
    }

    static inline corvanel::testing::PrivateBus* bus_ = nullptr;
    static inline int trays_made_ = 0;
    // A folder of the test's own: another user's or run's folder of the same name may be
    // there already, and private to them.
    corvanel::testing::TempDir icons_{"sni-icons"};
    const std::string folder_ = icons_.path().string();
    Connection client_;
    std::unique_ptr<Tray> tray_;
};

// A panel's StatusNotifierWatcher: owns the watcher's name and records every item that
// registers with it, and who sent it.
class FakeWatcher {
public:
    explicit FakeWatcher(Connection connection) : connection_(std::move(connection)) {
        info_ = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
              <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            </interface></node>)xml",
                                             nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                                    info_->interfaces[0], &vtable, this, nullptr, nullptr);
        Variant owned(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        EXPECT_TRUE(owned &&
                    g_variant_get_uint32(Variant(g_variant_get_child_value(owned.get(), 0)).get()) == 1);
    }
    ~FakeWatcher() {
        g_dbus_connection_unregister_object(connection_.get(), object_);
        g_dbus_node_info_unref(info_);
    }

    struct Registration {
        std::string service;
        std::string sender;
    };
    std::vector<Registration> registered;

private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* args, GDBusMethodInvocation* call, gpointer data) {
        const gchar* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        static_cast<FakeWatcher*>(data)->registered.push_back({service, sender});
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    Connection connection_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
};

std::string printed(GVariant* value) {
    if (value == nullptr) return "(missing)";
    gchar* text = g_variant_print(value, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

// Counts a signal of the icon as the panel's connection receives it, with its arguments.
struct SignalLog {
    SignalLog(GDBusConnection* connection, const char* interface, const char* member)
        : connection_(connection) {
        id_ = g_dbus_connection_signal_subscribe(
            connection, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
               gpointer data) { static_cast<SignalLog*>(data)->seen.push_back(printed(args)); },
            this, nullptr);
        // The bus takes the connection's messages in order: once this is answered, the match
        // rule above is in place.
        Variant(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    }
    ~SignalLog() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
    GDBusConnection* connection_;
    guint id_ = 0;
    std::vector<std::string> seen;
};

TEST_F(StatusNotifierTrayTest, RegistersWithEveryWatcherThatAppearsAfterIt) {
    // The icon was made with no panel on the bus; one comes, goes, and another comes.
    for (int panel = 0; panel < 2; ++panel) {
        FakeWatcher watcher(connect());
        ASSERT_TRUE(run_until([&] { return !watcher.registered.empty(); })) << "panel " << panel;
        run_pending();
        ASSERT_EQ(watcher.registered.size(), 1u);
        EXPECT_EQ(watcher.registered[0].service, service());
        // The name it gives is the icon's own, so the panel reaches the item through it.
        Variant owner = call(client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", service().c_str()));
        EXPECT_EQ(printed(owner.get()), "('" + watcher.registered[0].sender + "',)");
    }

    // An icon made while a panel is there registers at once.
    FakeWatcher watcher(connect());
    ASSERT_TRUE(run_until([&] { return watcher.registered.size() == 1; }));
    make_tray(write_now);
    ASSERT_TRUE(run_until([&] { return watcher.registered.size() == 2; }));
    EXPECT_EQ(watcher.registered[1].service, service());
}

TEST_F(StatusNotifierTrayTest, PublishesTheItemTheIconAndTheTooltip) {
    SignalLog tooltips(client_.get(), "org.kde.StatusNotifierItem", "NewToolTip");
    tray_->set_tooltip("Corvanel · Stream Deck XL");
    const struct {
        const char* path;
        const char* interface;
        const char* name;
        std::string value;
    } expected[] = {
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Category", "'ApplicationStatus'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id", "'main'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title", "'Corvanel'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Status", "'Active'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName", "'corvanel'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconThemePath", "'" + folder_ + "'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu", "true"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", "objectpath '/MenuBar'"},
        {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
         "('', @a(iiay) [], 'Corvanel · Stream Deck XL', '')"},
        {"/MenuBar", "com.canonical.dbusmenu", "Version", "uint32 3"},
        {"/MenuBar", "com.canonical.dbusmenu", "TextDirection", "'ltr'"},
        {"/MenuBar", "com.canonical.dbusmenu", "Status", "'normal'"},
    };
    for (const auto& want : expected) {
        Variant all = call(client_.get(), service(), want.path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", want.interface));
        ASSERT_TRUE(all);
        Variant properties(g_variant_get_child_value(all.get(), 0));
        Variant value(g_variant_lookup_value(properties.get(), want.name, nullptr));
        EXPECT_EQ(printed(value.get()), want.value) << want.name;
    }
    EXPECT_TRUE(run_until([&] { return tooltips.seen.size() == 1; }));

    // The picture, under its name in the icon folder and as pixmaps: ARGB in network byte
    // order, not premultiplied.
    std::ifstream file(folder_ + "/corvanel.svg");
    std::stringstream svg;
    svg << file.rdbuf();
    EXPECT_EQ(svg.str(), kProgramIconSvg);
    Variant got = call(client_.get(), service(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    ASSERT_TRUE(got);
    Variant boxed(g_variant_get_child_value(got.get(), 0));
    Variant pixmaps(g_variant_get_variant(boxed.get()));
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 3u);
    std::vector<int> sizes;
    for (gsize i = 0; i < 3; ++i) {
        Variant pixmap(g_variant_get_child_value(pixmaps.get(), i));
        gint32 width = 0;
        gint32 height = 0;
        GVariant* raw = nullptr;
        g_variant_get(pixmap.get(), "(ii@ay)", &width, &height, &raw);
        Variant bytes(raw);
        gsize length = 0;
        const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
        sizes.push_back(width);
        ASSERT_EQ(height, width);
        ASSERT_EQ(length, static_cast<gsize>(width) * height * 4);
        if (width != 48) continue;
        const auto pixel = [&](int x, int y) { return argb + (static_cast<std::size_t>(y) * 48 + x) * 4; };
        const std::vector<guint8> ground{0xFF, 0x0F, 0x11, 0x15};
        EXPECT_EQ(std::vector<guint8>(pixel(24, 24), pixel(24, 24) + 4), ground) << "the dark ground";
        EXPECT_EQ(std::vector<guint8>(pixel(0, 24), pixel(0, 24) + 4), std::vector<guint8>(4, 0))
            << "outside";
        // Half covered by the ground: half opaque, the ground's own colour.
        const guint8* edge = pixel(1, 24);
        EXPECT_GT(edge[0], 0x40);
        EXPECT_LT(edge[0], 0xC0);
        for (int c = 1; c < 4; ++c) EXPECT_NEAR(edge[c], ground[c], 2) << "channel " << c;
    }
    EXPECT_EQ(sizes, (std::vector<int>{22, 32, 48}));
}

// The icon's file is written away from the loop: until it is there the icon is up with its
// pixmaps and no name, and once it is written the icon is named to the hosts. A write that
// ends after the icon went is passed over.
TEST_F(StatusNotifierTrayTest, ShowsWithItsPixmapsWhileItsFileIsWrittenAndIsNamedOnceItIs) {
    std::vector<std::function<void()>> held;
    const auto hold = [&held](std::filesystem::path target, std::string bytes, std::function<void()> written) {
        held.push_back([=] { write_now(target, bytes, written); });
    };
    const std::string file = folder_ + "/corvanel.svg";
    std::filesystem::remove(file);
    make_tray(hold);
    ASSERT_EQ(held.size(), 1u);
    FakeWatcher watcher(connect());
    ASSERT_TRUE(run_until([&] { return !watcher.registered.empty(); })) << "the icon waited for its file";
    EXPECT_EQ(printed(item_property("IconName").get()), "''");
    Variant pixmaps = item_property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(g_variant_n_children(pixmaps.get()), 3u);
    EXPECT_FALSE(std::filesystem::exists(file));

    SignalLog icons(client_.get(), "org.kde.StatusNotifierItem", "NewIcon");
    std::thread(held.front()).join();
    ASSERT_TRUE(run_until([&] { return icons.seen.size() == 1; })) << "the hosts weren't told of the icon's name";
    EXPECT_EQ(printed(item_property("IconName").get()), "'corvanel'");
    EXPECT_EQ(corvanel::testing::read_file(file), kProgramIconSvg);

    // The icon goes before its file is written.
    held.clear();
    make_tray(hold);
    ASSERT_EQ(held.size(), 1u);
    tray_.reset();
    std::thread(held.front()).join();
    run_pending();
}

std::vector<TrayItem> menu_with(const std::string& status) {
    using K = TrayItem::Kind;
    return {{K::Normal, "status", status, false, false, {}},
            {K::Submenu,
             {},
             "Brightness",
             true,
             false,
             {{K::Check, "brightness:25", "25%", true, true, {}},
              {K::Check, "brightness:50", "50%", true, false, {}}}},
            {K::Separator, {}, {}, true, false, {}},
            {K::Check, "profile:a/my_profile", "my_profile", true, false, {}},
            {K::Normal, "quit", "Quit Corvanel", true, false, {}}};
}

// The menu as a panel reads it: one row per item, indented by level, and the ids by label.
struct Layout {
    guint32 revision = 0;
    std::vector<std::string> rows;
    std::map<std::string, gint32> ids;
};

void walk(GVariant* node, int depth, Layout& out) {
    gint32 id = 0;
    GVariant* raw_properties = nullptr;
    GVariant* raw_children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &raw_properties, &raw_children);
    Variant properties(raw_properties);
    Variant children(raw_children);
    if (depth > 0) {
        const auto text = [&](const char* name) {
            Variant value(g_variant_lookup_value(properties.get(), name, G_VARIANT_TYPE_STRING));
            return value ? std::string(g_variant_get_string(value.get(), nullptr)) : std::string();
        };
        const auto flag = [&](const char* name) {
            Variant value(g_variant_lookup_value(properties.get(), name, G_VARIANT_TYPE_BOOLEAN));
            return value ? g_variant_get_boolean(value.get()) != FALSE : true;
        };
        std::string row(2 * static_cast<std::size_t>(depth - 1), ' ');
        row += text("type") == "separator" ? "---" : text("label");
        if (!flag("enabled")) row += " (disabled)";
        if (!flag("visible")) row += " (hidden)";
        if (text("toggle-type") == "checkmark") {
            Variant state(g_variant_lookup_value(properties.get(), "toggle-state", G_VARIANT_TYPE_INT32));
            row += state && g_variant_get_int32(state.get()) == 1 ? " [x]" : " [ ]";
        }
        if (text("children-display") == "submenu") row += " >";
        out.rows.push_back(row);
        out.ids[text("label")] = id;
    }
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        walk(child.get(), depth + 1, out);
    }
}

class StatusNotifierMenuTest : public StatusNotifierTrayTest {
protected:
    Layout layout() const {
        Layout out;
        Variant reply =
            menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply);
        if (!reply) return out;
        Variant root(g_variant_get_child_value(reply.get(), 1));
        g_variant_get_child(reply.get(), 0, "u", &out.revision);
        walk(root.get(), 0, out);
        return out;
    }

    // A click as a panel sends it; the error text when the icon refuses it.
    std::string event(gint32 id, const char* kind) const {
        std::string error;
        menu_call("Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u), &error);
        run_pending();
        return error;
    }
};

TEST_F(StatusNotifierMenuTest, LaysOutTheMenuAndReportsClicksByTheItemsIdsWhichRebuildsKeep) {
    ASSERT_TRUE(tray_->set_menu(menu_with("No deck plugged in")));
    const Layout first = layout();
    EXPECT_EQ(first.rows,
              (std::vector<std::string>{"No deck plugged in (disabled)", "Brightness >", "  25% [x]",
                                        "  50% [ ]", "---", "my__profile [ ]", "Quit Corvanel"}));

    // What panels ask besides the whole layout.
    std::string error;
    Variant sub = menu_call("GetLayout", g_variant_new("(ii^as)", first.ids.at("Brightness"), 0,
                                                       std::vector<const char*>{"label", nullptr}.data()));
    EXPECT_EQ(printed(sub.get()), "(uint32 " + std::to_string(first.revision) + ", (" +
                                      std::to_string(first.ids.at("Brightness")) +
                                      ", {'label': <'Brightness'>}, @av []))");
    Variant group = menu_call(
        "GetGroupProperties",
        g_variant_new(
            "(@ai^as)",
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &first.ids.at("25%"), 1, sizeof(gint32)),
            std::vector<const char*>{"toggle-state", nullptr}.data()));
    EXPECT_EQ(printed(group.get()),
              "([(" + std::to_string(first.ids.at("25%")) + ", {'toggle-state': <1>})],)");
    EXPECT_EQ(printed(menu_call("AboutToShow", g_variant_new("(i)", 0)).get()), "(false,)");

    // Each choice rebuilds the menu inside the handler, as the program does.
    SignalLog updates(client_.get(), "com.canonical.dbusmenu", "LayoutUpdated");
    std::vector<std::string> chosen;
    tray_->set_chosen_handler([&](const std::string& id) {
        chosen.push_back(id);
        ASSERT_TRUE(tray_->set_menu(menu_with("after " + id)));
    });
    for (const char* label : {"50%", "my__profile", "Quit Corvanel"}) {
        EXPECT_EQ(event(layout().ids.at(label), "clicked"), "") << label;
        EXPECT_TRUE(run_until([&] { return updates.seen.size() == chosen.size(); })) << label;
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"brightness:50", "profile:a/my_profile", "quit"}));
    const Layout last = layout();
    EXPECT_EQ(last.rows.front(), "after quit (disabled)");
    EXPECT_EQ(updates.seen,
              (std::vector<std::string>{"(uint32 " + std::to_string(first.revision + 1) + ", 0)",
                                        "(uint32 " + std::to_string(first.revision + 2) + ", 0)",
                                        "(uint32 " + std::to_string(first.revision + 3) + ", 0)"}));
    EXPECT_EQ(last.revision, first.revision + 3);

    // A rebuild keeps each item's number, so an id a panel read before it still reaches its
    // item: a deck press of the brightness key rebuilds the menu with other check marks.
    tray_->set_chosen_handler([&](const std::string& id) { chosen.push_back(id); });
    const Layout before = layout();
    auto pressed = menu_with("rebuilt");
    pressed[1].children[0].checked = false;
    pressed[1].children[1].checked = true;
    ASSERT_TRUE(tray_->set_menu(pressed));
    const Layout now = layout();
    EXPECT_GT(now.revision, before.revision);
    for (const char* label : {"Brightness", "25%", "50%", "my__profile", "Quit Corvanel"})
        EXPECT_EQ(now.ids.at(label), before.ids.at(label)) << label;
    EXPECT_EQ(now.ids.at("rebuilt"), before.ids.at("after quit")) << "the status line, whatever it says";
    EXPECT_EQ(event(before.ids.at("50%"), "clicked"), "");
    EXPECT_EQ(event(before.ids.at("my__profile"), "clicked"), "");
    EXPECT_EQ(chosen.back(), "profile:a/my_profile");
    EXPECT_EQ(chosen.size(), 5u);

    // Nothing is chosen by an item that has left the menu (its number names nothing, and a
    // new item never takes it), a disabled item, or anything but a click.
    auto without_quit = menu_with("rebuilt");
    without_quit.pop_back();
    ASSERT_TRUE(tray_->set_menu(without_quit));
    ASSERT_TRUE(tray_->set_menu(menu_with("rebuilt")));
    const Layout back = layout();
    EXPECT_NE(back.ids.at("Quit Corvanel"), now.ids.at("Quit Corvanel"));
    const struct {
        gint32 id;
        const char* kind;
        bool refused;
    } ignored[] = {
        {now.ids.at("Quit Corvanel"), "clicked", true},
        {back.ids.at("rebuilt"), "clicked", false},
        {back.ids.at("Quit Corvanel"), "hovered", false},
    };
    for (const auto& e : ignored) EXPECT_EQ(!event(e.id, e.kind).empty(), e.refused) << e.id << " " << e.kind;
    EXPECT_EQ(chosen.size(), 5u);
    tray_->set_chosen_handler(nullptr);
}

}  // namespace
}  // namespace corvanel::platform
