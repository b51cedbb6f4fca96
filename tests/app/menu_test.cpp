// The notification-area menu built from the shared state, what its items do, and the
// first half of quitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/menu_events.h"
#include "app/menu_model.h"
#include "app/shell_outlet.h"
#include "commands/events.h"
#include "core/settings_file.h"
#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "platform/tray/tray_fake.h"
#include "platform/window/window_headless.h"
#include "files_written.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

using platform::TrayItem;

// Leaves the other fields at their defaults. `file` is just a string that becomes part of a menu
// id; nothing here puts such a file on disk.
profiles::Profile profile(std::string name, std::string device, std::string file) {
    profiles::Profile p;
    p.name = std::move(name);
    p.device = std::move(device);
    p.file = std::move(file);
    return p;
}

// The menu as text: one line per item, submenus indented, "[x]" and "[ ]" for check
// items, "(off)" for disabled items and the id in braces.
void render(std::ostringstream& out, const std::vector<TrayItem>& items, int depth) {
    // Recursion prints an item's children directly below it, two spaces deeper, so the text keeps
    // the menu's own order at each level.
    for (const auto& item : items) {
        out << std::string(depth * 2, ' ');
        switch (item.kind) {
            case TrayItem::Kind::Separator: out << "---"; break;
            case TrayItem::Kind::Check: out << (item.checked ? "[x] " : "[ ] ") << item.text; break;
            case TrayItem::Kind::Normal: out << item.text; break;
            case TrayItem::Kind::Submenu: out << item.text << " >"; break;
        }
        // An item without an id, such as a separator or a submenu's heading, gets no braces, so an
        // expected line also proves that the id is absent.
        if (!item.id.empty()) out << " {" << item.id << "}";
        if (!item.enabled) out << " (off)";
        out << "\n";
        render(out, item.children, depth + 1);
    }
}
// Starts at depth 0. An empty list gives an empty string, and otherwise the text ends with a
// newline, which is why expected single lines end in "\n" too.
std::string render(const std::vector<TrayItem>& items) {
    std::ostringstream out;
    render(out, items, 0);
    return out.str();
}
// Searches depth first and returns the first exact match, testing an item before its children. The
// pointer leads into `items`, so the list must outlive it. A label with a note, such as "Check for
// updates (up to date)", has to be given in full.
const TrayItem* find(const std::vector<TrayItem>& items, std::string_view text) {
    for (const auto& item : items) {
        if (item.text == text) return &item;
        if (const auto* inner = find(item.children, text)) return inner;
    }
    return nullptr;
}

TEST(MenuModel, TheWholeMenuWithNoDeckAndTheDefaults) {
    core::MainBlock main;  // brightness 60, no idle sleep, sleep while locked, autostart and updates on
    // A switch's id names the state a click will set, so a checked one ends in ":off". Brightness
    // 60 is none of the four offered values and leaves them unchecked, while 0 idle minutes checks
    // "Not when idle". With no profiles the Profile submenu has no children and is off.
    EXPECT_EQ(render(menu_items(main, {})),
              "No deck plugged in {status} (off)\n"
              "Open editor {open}\n"
              "---\n"
              "Profile > (off)\n"
              "Brightness >\n"
              "  [ ] 25% {brightness:25}\n"
              "  [ ] 50% {brightness:50}\n"
              "  [ ] 75% {brightness:75}\n"
              "  [ ] 100% {brightness:100}\n"
              "Deck sleeps >\n"
              "  [x] While the screen is locked {sleep-lock:off}\n"
              "  ---\n"
              "  [x] Not when idle {sleep:0}\n"
              "  [ ] After 5 minutes idle {sleep:5}\n"
              "  [ ] After 10 minutes idle {sleep:10}\n"
              "  [ ] After 30 minutes idle {sleep:30}\n"
              "  [ ] After 60 minutes idle {sleep:60}\n"
              "---\n"
              "[x] Start when I sign in {autostart:off}\n"
              "[x] Update automatically {auto-update:off}\n"
              "Check for updates {check-update}\n"
              "---\n"
              "Quit Corvanel {quit}\n");
    EXPECT_EQ(tooltip_text(main.connected_decks), "Corvanel \u00b7 no deck plugged in");
}

TEST(MenuModel, StateShowsInTheItems) {
    struct Case {
        const char* what;
        // Changes the shared state, the update label or both, starting from the defaults.
        std::function<void(core::MainBlock&, UpdateLabel&)> set;
        const char* item;      // the text of the item looked at
        const char* rendered;  // that item as render() shows it, without its children
    };
    // A row shows one item after one change. The first row lists the decks against key order
    // ("b:2" before "a:1") and expects "Alpha, Beta", so the order comes from the keys. The update
    // row sets a version and a note together to show which one the label takes.
    const Case cases[] = {
        {"two decks, in key order", [](auto& m, auto&) { m.connected_decks = {{"b:2", "Beta"}, {"a:1", "Alpha"}}; },
         "Alpha, Beta", "Alpha, Beta {status} (off)\n"},
        {"the same name twice", [](auto& m, auto&) { m.connected_decks = {{"a:1", "Deck"}, {"a:2", "Deck"}}; },
         "Deck, Deck", "Deck, Deck {status} (off)\n"},
        {"a brightness the menu offers", [](auto& m, auto&) { m.brightness = 75; }, "75%", "[x] 75% {brightness:75}\n"},
        {"minutes the menu offers", [](auto& m, auto&) { m.sleep_minutes = 30; }, "After 30 minutes idle",
         "[x] After 30 minutes idle {sleep:30}\n"},
        {"a pending update wins over the note",
         [](auto&, auto& u) {
             u.pending_version = "1.6.0";
             u.note = "offline";
         },
         "Restart to update to 1.6.0", "Restart to update to 1.6.0 {install-update:1.6.0}\n"},
        {"a note", [](auto&, auto& u) { u.note = "up to date"; }, "Check for updates (up to date)",
         "Check for updates (up to date) {check-update}\n"},
        {"Stream Dock running", [](auto& m, auto&) { m.stream_dock_exe = "StreamDock"; },
         "Stream Dock is also running: quit it", "Stream Dock is also running: quit it {quit-stream-dock}\n"},
        {"switches off", [](auto& m, auto&) { m.start_with_windows = m.auto_update = m.sleep_when_locked = false; },
         "Start when I sign in", "[ ] Start when I sign in {autostart:on}\n"},
    };
    for (const auto& c : cases) {
        // Fresh objects for each row, so that one row's change can't show up in the next.
        core::MainBlock main;
        UpdateLabel update;
        c.set(main, update);
        const auto items = menu_items(main, update);
        const auto* item = find(items, c.item);
        // Stops the test here if the item is missing, because the next line dereferences the
        // pointer.
        ASSERT_NE(item, nullptr) << c.what;
        // Works on a copy, since `items` is const, and drops the children so that render() gives
        // the single line that the row expects.
        auto alone = *item;
        alone.children.clear();
        EXPECT_EQ(render({alone}), c.rendered) << c.what;
        // The menu has 12 top-level entries, counting its three separators; the Stream Dock item
        // adds one. A pending update or a note changes the update item's label and leaves the
        // count at 12.
        EXPECT_EQ(items.size(), main.stream_dock_exe ? 13u : 12u) << c.what;
    }

    // Brightness and minutes the menu doesn't offer check nothing.
    core::MainBlock odd;
    // 60 lies between the offered 50 and 75, and 15 between 10 and 30. Neither is rounded to a
    // neighbour.
    odd.brightness = 60;
    odd.sleep_minutes = 15;
    const auto items = menu_items(odd, {});
    EXPECT_EQ(render(find(items, "Brightness")->children).find("[x]"), std::string::npos);
    // Looks for "[x] After" and not for "[x]" alone, because the same submenu holds "While the
    // screen is locked", which is checked by default.
    EXPECT_EQ(render(find(items, "Deck sleeps")->children).find("[x] After"), std::string::npos);
    EXPECT_EQ(render(find(items, "Deck sleeps")->children).find("[x] Not when idle"), std::string::npos);

    core::MainBlock two;
    // The status item lists both decks, but the tooltip names just the first by key: "a:1" sorts
    // before "b:2", so Alpha is shown although Beta was given first.
    two.connected_decks = {{"b:2", "Beta"}, {"a:1", "Alpha"}};
    EXPECT_EQ(tooltip_text(two.connected_decks), "Corvanel \u00b7 Alpha");
}

TEST(MenuModel, ProfileItemsNameTheirProfileAndFollowTheShownProfile) {
    core::MainBlock main;
    // Both "Same" profiles belong to m1 and differ in their file alone, so the name can't be
    // enough to tell them apart in an id.
    main.profile_list = {profile("Work", "m1", "work.json"), profile("Games", "m1", "games.json"),
                         profile("Same", "m1", "same-a.json"), profile("Same", "m1", "same-b.json"),
                         profile("Desk", "m2", "desk.json"),   profile("Gone", "m3", "gone.json")};
    // m1 shows a profile that exists. m3 shows a name that isn't in the list and therefore falls
    // back to Gone, m3's first profile, just as m2 does for its front choice below.
    main.showing = {{"m1", "Games"}, {"m3", "Missing"}};
    main.front_choice = {{"m2", "No longer here"}};
    // find() points into the temporary list that menu_items() returned. That list lives until the
    // end of the full expression, and render() has made its string by then.
    EXPECT_EQ(render(find(menu_items(main, {}), "Profile")->children),
              "[ ] Work {profile:work.json/Work}\n"
              "[x] Games {profile:games.json/Games}\n"
              "[ ] Same {profile:same-a.json/Same}\n"
              "[ ] Same {profile:same-b.json/Same}\n"
              // a front choice that names no profile falls back to the model's first
              "[x] Desk {profile:desk.json/Desk}\n"
              "[x] Gone {profile:gone.json/Gone}\n");

    // Two profiles of one model with the shown name are both checked.
    main.front_choice = {{"m1", "Same"}};
    // `showing` still says Games for m1, so this also proves that a front choice goes before the
    // shown profile: Games loses its check mark and both profiles named Same get one.
    const auto same = render(find(menu_items(main, {}), "Profile")->children);
    EXPECT_NE(same.find("[x] Same {profile:same-a.json/Same}"), std::string::npos);
    EXPECT_NE(same.find("[x] Same {profile:same-b.json/Same}"), std::string::npos);
    EXPECT_NE(same.find("[ ] Games"), std::string::npos);

    // Ids read back to the profile, whatever its name holds.
    main.profile_list.push_back(profile("A/B: c", "m1", "ab.json"));
    // The name holds the "/" and the ":" that ids use as separators. The comparison is by address,
    // so the result must be the element of the list itself and not an equal copy.
    EXPECT_EQ(profile_of_item(main.profile_list, profile_item_id(main.profile_list.back())), &main.profile_list.back());
    // File and name must belong to the same profile: "games.json/Work" joins two that exist
    // separately. The others are a bare number, an empty rest, an unknown file, and a name without
    // the "profile:" prefix.
    for (const char* stale : {"profile:games.json/Work", "profile:3", "profile:", "profile:x.json/Games", "Games"})
        EXPECT_EQ(profile_of_item(main.profile_list, stale), nullptr) << stale;
}

// An item whose click would do something else gets another id, which the icon gives another
// number: a click on a menu read before the change can't reach the new meaning. One whose
// label alone changes keeps its id.
TEST(MenuModel, AnItemWhoseMeaningChangesGetsANewId) {
    // Builds the menu anew on each call and returns the id as a string of its own, because the
    // items are gone when the lambda returns. A missing label gives a readable text in place of an
    // id, so a failed comparison tells which item wasn't found.
    const auto id_of = [](const core::MainBlock& main, const UpdateLabel& update, std::string_view text) {
        const auto items = menu_items(main, update);
        const auto* item = find(items, text);
        return item != nullptr ? item->id : std::string("(no item \"" + std::string(text) + "\")");
    };
    core::MainBlock main;
    UpdateLabel update;
    const auto check = id_of(main, update, "Check for updates");
    update.note = "Checking\u2026";
    // The note changes the label but not what a click does, so the id stays "check-update".
    EXPECT_EQ(id_of(main, update, "Check for updates (Checking\u2026)"), check);
    update.pending_version = "2.0.0";
    const auto install = id_of(main, update, "Restart to update to 2.0.0");
    // The version is part of the id: "install-update:2.0.0" becomes "install-update:2.0.1". The
    // three ids are compared in pairs below, so no two may coincide.
    update.pending_version = "2.0.1";
    const auto newer = id_of(main, update, "Restart to update to 2.0.1");
    EXPECT_NE(install, check);
    EXPECT_NE(newer, install);
    EXPECT_NE(newer, check);

    for (const char* text : {"Start when I sign in", "Update automatically", "While the screen is locked"}) {
        const auto on = id_of(main, update, text);
        // The id was read while the switch was on, for example "autostart:off". Once the switch is
        // off the same item offers "autostart:on", which has to be another id.
        main.start_with_windows = main.auto_update = main.sleep_when_locked = false;
        EXPECT_NE(id_of(main, update, text), on) << text;
        // Puts the switches back on, so the next label starts from the same state as the first.
        main.start_with_windows = main.auto_update = main.sleep_when_locked = true;
    }
}

// A shared state with a settings file and a log in a temporary folder, and a record of
// what reached the window shell.
struct MenuWorld : ::testing::Test {
    // Keeps both kinds of call in one list, so tests can check their order as well as their
    // number.
    class Outlet final : public core::ChangeOutlet {
    public:
        void emit_changed_event() override { events.push_back("changed"); }
        void refresh_tray() override { events.push_back("refresh"); }
        std::vector<std::string> events;
    };

    // Declared first and so destroyed last: the folder outlives the shared state, whose settings
    // file lies in it.
    corvanel::testing::TempDir dir;
    std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();
    std::shared_ptr<core::Shared> shared;
    // Subscribed to the redraw signal in the constructor, before an item is chosen. take_change()
    // reports a signal once; asked again with no new signal it says false.
    std::optional<base::Subscription> decks;
    // An optional, so that a test can drop the receiving end and act as a sound thread that has
    // ended.
    std::optional<base::Receiver<core::SoundCommand>> sounds;
    MenuHooks hooks;
    // What the hooks were asked to do, in order. They record the request and do nothing else.
    std::vector<std::string> calls;

    MenuWorld() {
        core::MainBlock main;
        main.profile_list = {profile("Work", "m1", "work.json"), profile("Games", "m1", "games.json"),
                             profile("Desk", "m2", "desk.json")};
        // m1 starts with a front choice and `showing` starts empty, so a test can tell a choice
        // made in the menu, which moves m1 from the one map to the other, from one that was
        // refused.
        main.front_choice = {{"m1", "Work"}};
        std::filesystem::create_directories(dir / "data");
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(dir / "data"), core::SharedSignals{},
                                                std::move(main), outlet);
        decks = shared->redraw_signal().subscribe();
        // The sending end goes into the shared state, where quitting uses it; the receiving end
        // stays in the fixture so that a test can read what was sent.
        auto [send, receive] = base::make_channel<core::SoundCommand>();
        shared->action().sounds = std::move(send);
        sounds.emplace(std::move(receive));
        // The log's clock is set through a free function and isn't tied to this fixture, which is
        // why the destructor takes it away again.
        log::set_log_clock(std::make_shared<platform::ManualClock>());
        log::set_log_folder(dir / "logs");
        std::filesystem::create_directories(dir / "logs");
        hooks.set_autostart = [this](bool on) { calls.push_back(on ? "autostart on" : "autostart off"); };
        hooks.check_for_updates = [this] { calls.push_back("check"); };
        hooks.install_update = [this](const std::string& version) { calls.push_back("install " + version); };
        hooks.show_main_window = [this] { calls.push_back("show"); };
        hooks.quit_stream_dock = [this] { calls.push_back("quit stream dock"); };
        hooks.finish_quit = [this] { calls.push_back("finish quit"); };
    }
    ~MenuWorld() override { log::set_log_clock(nullptr); }

    // Takes the id as a tray click would deliver it. The id need not be in the present menu, which
    // lets tests send stale and malformed ones.
    void choose(std::string_view id) { on_menu_event(*shared, hooks, id); }
    // Goes through files_written() before looking at the disk. The data folder starts out empty,
    // so the settings file is there only if something chosen in the test was saved.
    bool saved() const {
        EXPECT_TRUE(testing::files_written(*shared));
        return std::filesystem::exists(shared->paths().settings_file);
    }
    // Reads the settings back from disk, so a change that stayed in memory fails the test that
    // uses this.
    core::Settings settings_file() const {
        EXPECT_TRUE(testing::files_written(*shared));
        return core::load_settings(shared->paths().settings_file);
    }
    std::vector<std::string> log() const {
        std::istringstream in(corvanel::testing::read_log(dir / "logs" / "corvanel.log"));
        std::vector<std::string> lines;
        // Drops what precedes the message. Searching from index 11 passes over an earlier space,
        // such as one after a ten-character date, and the message begins after the next. If there
        // is none, npos + 1 wraps to 0 and the whole line is kept.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ', 11) + 1));
        return lines;
    }
};

TEST_F(MenuWorld, AProfileChoiceWinsOverTheProgramInFrontIsSavedAndRedraws) {
    choose("profile:work.json/Work");  // already shown: still saved and signalled
    {
        // The braces end the lock before the test goes on to work with the shared state.
        auto main = shared->lock();
        // Choosing from the menu removes m1's front choice and enters the profile in `showing`. If
        // the front choice stayed, it would still win and the user's choice would have no effect.
        EXPECT_FALSE(main->front_choice.contains("m1"));
        EXPECT_EQ(main->showing.at("m1"), "Work");
    }
    EXPECT_TRUE(decks->take_change());
    EXPECT_EQ(settings_file().active.at("m1"), "Work");

    choose("profile:games.json/Games");
    EXPECT_EQ(settings_file().active.at("m1"), "Games");
    EXPECT_EQ(shared->lock()->shown_profile("m1")->name, "Games");
    EXPECT_TRUE(decks->take_change());
    // Two choices give two pairs. Within a pair the page hears of the change before the tray is
    // rebuilt.
    EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh", "changed", "refresh"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Tray: profile:work.json/Work", "Tray: profile:games.json/Games"}));
}

TEST_F(MenuWorld, AStaleProfileItemChangesNothing) {
    // The menu was built; then the list changed and another profile took Games' place.
    const auto old_id = profile_item_id(shared->lock()->profile_list[1]);
    {
        // The id taken above is "profile:games.json/Games". Position 1 now holds Streaming, so an
        // id that went by position would switch to a profile the user didn't pick.
        auto main = shared->lock();
        main->profile_list[1] = profile("Streaming", "m1", "streaming.json");
    }
    // "profile:1" is a position that exists in the list and "profile:99" one that doesn't; both
    // are refused, because an id must name a file and a profile.
    for (const auto* id : {old_id.c_str(), "profile:1", "profile:99"}) choose(id);
    EXPECT_FALSE(saved());
    EXPECT_FALSE(decks->take_change());
    EXPECT_TRUE(outlet->events.empty());
    EXPECT_TRUE(shared->lock()->showing.empty());
    EXPECT_EQ(shared->lock()->front_choice.at("m1"), "Work");
    // A refused choice still leaves its log line, one for each of the three ids.
    EXPECT_EQ(log().size(), 3u);
}

TEST_F(MenuWorld, SettingsItemsChangeSaveAndSignal) {
    struct Case {
        const char* id;
        // Tested on the settings read back from the file, not on those in memory.
        std::function<bool(const core::Settings&)> holds;
        bool redraw;
        bool sleep = false;  // the decks' sleep check looks again
    };
    // Brightness items wake the decks to redraw, sleep items signal the tick that the sleep check
    // waits on, and the autostart and update switches do neither. The rows run in order on one
    // shared state, so the repeated "autostart:on" and "auto-update:off" near the end meet a
    // switch that is already in that position.
    const Case cases[] = {
        {"brightness:25", [](const auto& s) { return s.brightness == 25; }, true},
        {"brightness:100", [](const auto& s) { return s.brightness == 100; }, true},
        {"sleep:10", [](const auto& s) { return s.sleep_minutes == 10; }, false, true},
        {"sleep:0", [](const auto& s) { return s.sleep_minutes == 0; }, false, true},
        {"sleep-lock:off", [](const auto& s) { return !s.sleep_when_locked; }, false, true},
        {"sleep-lock:on", [](const auto& s) { return s.sleep_when_locked; }, false, true},
        {"auto-update:off", [](const auto& s) { return !s.auto_update; }, false},
        {"autostart:off", [](const auto& s) { return !s.start_with_windows; }, false},
        {"autostart:on", [](const auto& s) { return s.start_with_windows; }, false},
        // A switch read before it changed sets what it said, never the opposite.
        {"autostart:on", [](const auto& s) { return s.start_with_windows; }, false},
        {"auto-update:off", [](const auto& s) { return !s.auto_update; }, false},
    };
    // Subscribed before the first row, so a signal from a sleep item can't be missed.
    base::Subscription sleep = shared->tick_signal().subscribe();
    for (const auto& c : cases) {
        outlet->events.clear();
        choose(c.id);
        EXPECT_TRUE(c.holds(settings_file())) << c.id;
        // Taking the change also clears it, so the next row starts without a signal left over from
        // this one.
        EXPECT_EQ(decks->take_change(), c.redraw) << c.id;
        EXPECT_EQ(sleep.take_change(), c.sleep) << c.id;
        EXPECT_EQ(outlet->events, (std::vector<std::string>{"changed", "refresh"})) << c.id;
    }
    // Three autostart rows, three calls: the hook runs for the second "autostart:on" too, although
    // the setting doesn't change.
    EXPECT_EQ(calls, (std::vector<std::string>{"autostart off", "autostart on", "autostart on"}));
}

// Settings whose file is at its bound take a change that keeps its size; an item that would
// grow them is refused whole and logged: memory, file, decks and the autostart entry stay as
// they were.
TEST_F(MenuWorld, ItemsThatWouldTakeTheSettingsPastTheirBoundChangeNothing) {
    // Measures the settings with an m2 entry whose name is empty; the bytes left up to the bound
    // become that name. With a bound of 1000 bytes and 100 used, it would get 900 letters of one
    // byte each, and the file would be exactly full.
    core::Settings filler;
    filler.active["m2"] = "";
    const auto room = core::kMaxSettingsFileBytes - core::settings_text(filler).size();
    shared->lock()->showing = {{"m2", std::string(room, 'd')}};
    const auto& file = shared->paths().settings_file;
    // 25 has as many digits as 60, so the text keeps its length and still fits. This also writes
    // the file that the refused items are compared with.
    choose("brightness:25");  // 60 to 25: written at the bound
    ASSERT_TRUE(testing::files_written(*shared));
    ASSERT_EQ(std::filesystem::file_size(file), core::kMaxSettingsFileBytes);
    ASSERT_TRUE(decks->take_change());
    outlet->events.clear();

    const auto before = shared->lock()->settings();
    // The size alone wouldn't reveal a second write of the same bytes, so the write time is
    // compared as well.
    const auto written = std::filesystem::last_write_time(file);
    base::Subscription sleep = shared->tick_signal().subscribe();
    // "sleep:10" needs a digit more than the 0 it replaces, and the profile item would add an
    // entry for m1. With no byte to spare, even the smallest growth is refused.
    const char* ids[] = {"sleep:10", "autostart:off", "profile:work.json/Work"};
    for (const auto* id : ids) {
        choose(id);
        EXPECT_EQ(shared->lock()->settings(), before) << id;
    }
    ASSERT_TRUE(testing::files_written(*shared));
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
    EXPECT_EQ(std::filesystem::file_size(file), core::kMaxSettingsFileBytes);
    // Checked apart from settings(), because a profile choice would also have removed m1's front
    // choice.
    EXPECT_EQ(shared->lock()->front_choice.at("m1"), "Work");
    EXPECT_FALSE(decks->take_change());
    EXPECT_FALSE(sleep.take_change());
    EXPECT_TRUE(outlet->events.empty());
    EXPECT_TRUE(calls.empty());
    const auto lines = log();
    const auto refused = core::settings_too_large(before);
    EXPECT_TRUE(refused.starts_with("The settings are too large to save, because the name of the profile ddd")) << refused;
    // The log also holds the "Tray:" lines, so the refusals are counted by their exact text: one
    // for each of the three ids.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), std::ssize(ids));
}

TEST_F(MenuWorld, IdsThatAreNotTheMenusOnlyLeaveTheLogLine) {
    // Numbers must be plain digits within range, without a sign, a space or trailing text.
    // 4294967296 is 2 to the 32nd, which cut to 32 bits would read as 0 and pass for the valid
    // "sleep:0". Words must match exactly, so "Quit" and "quit " don't quit, and a switch without
    // "on" or "off" sets nothing.
    const char* ids[] = {"brightness:256", "brightness:-1", "brightness:",     "brightness:5x", "brightness:+5",
                         "sleep:4294967296", "sleep: 5",    "Quit",            "quit ",         "bogus",
                         "autostart",      "sleep-lock:",   "auto-update:yes", "update",        "install-update:"};
    for (const auto* id : ids) choose(id);
    EXPECT_FALSE(saved());
    EXPECT_FALSE(decks->take_change());
    EXPECT_TRUE(outlet->events.empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(shared->lock()->shutting_down);
    EXPECT_EQ(log().size(), std::size(ids));
    EXPECT_EQ(log().front(), "Tray: brightness:256");
}

TEST_F(MenuWorld, ItemsThatHandOver) {
    // These items change no setting themselves. Each goes to its hook, and the version is cut from
    // the id and passed along.
    for (const auto* id : {"open", "check-update", "install-update:2.0.0", "quit-stream-dock"}) choose(id);
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "check", "install 2.0.0", "quit stream dock"}));
    EXPECT_FALSE(saved());
    EXPECT_TRUE(outlet->events.empty());
}

// The update item read as "Check for updates" just before a download finished, clicked once
// the menu says "Restart to update to 2.0.0", checks (which finds it pending and does
// nothing); one read for 2.0.0 clicked once 2.0.1 is pending asks for 2.0.0 only, which isn't
// pending any more. Neither installs what the user didn't read.
TEST_F(MenuWorld, AnUpdateItemReadBeforeTheUpdateChangedDoesWhatItSaid) {
    platform::RecordingTray tray;
    std::optional<std::string> pending;
    // Reads `pending` by reference, so each refresh_tray() below builds the menu for the version
    // set just before it.
    const PendingUpdateVersion version = [&] { return pending; };
    // Joins the recording tray to on_menu_event(), so a click in this test goes by the id through
    // the same handler as in the other tests.
    tray.set_chosen_handler([&](const std::string& id) { choose(id); });
    // Returns a copy from the tray's current menu. The copies kept below hold their old ids while
    // the menu is replaced twice.
    const auto update_item = [&] {
        for (const auto& item : tray.menu())
            if (item.text.starts_with("Check for updates") || item.text.starts_with("Restart to update")) return item;
        return TrayItem{};
    };
    ASSERT_TRUE(refresh_tray(*shared, tray, version));
    const TrayItem checking = update_item();
    pending = "2.0.0";
    ASSERT_TRUE(refresh_tray(*shared, tray, version));
    const TrayItem installing = update_item();
    pending = "2.0.1";
    ASSERT_TRUE(refresh_tray(*shared, tray, version));
    EXPECT_EQ(update_item().text, "Restart to update to 2.0.1");

    // Clicks in the order the items were read, with 2.0.1 pending throughout. The old ids still
    // carry their old meaning, and the hook is handed 2.0.0 for the second click, not the pending
    // version.
    tray.choose(checking.id);
    tray.choose(installing.id);
    tray.choose(update_item().id);
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "install 2.0.0", "install 2.0.1"}));
}

TEST_F(MenuWorld, QuitDarkensTheDecksStopsSoundsThenHandsOverWithoutChanged) {
    // Replaces the recording hook with one that looks at the state at the moment of the hand-over,
    // because checks made after choose() couldn't show what came first.
    hooks.finish_quit = [this] {
        // By now the flag is set, the decks were woken and the sounds told to stop.
        calls.push_back(shared->lock()->shutting_down ? "flag" : "no flag");
        calls.push_back(decks->take_change() ? "redraw" : "no redraw");
        // Waits 0 ms, so the stop command must already be in the channel; one sent after the
        // hand-over would be reported as "no stop".
        auto sent = sounds->receive_for(std::chrono::milliseconds(0));
        calls.push_back(sent && *sent == core::SoundCommand{core::SoundCommand::StopAll{}} ? "stop all" : "no stop");
    };
    choose("quit");
    EXPECT_EQ(calls, (std::vector<std::string>{"flag", "redraw", "stop all"}));
    EXPECT_TRUE(outlet->events.empty()) << "quitting sends no changed event";
    EXPECT_FALSE(saved());
    EXPECT_EQ(log(), (std::vector<std::string>{"Tray: quit"}));

    // A sound thread that has ended doesn't stop a quit.
    sounds.reset();
    calls.clear();
    hooks.finish_quit = [this] { calls.push_back("finish quit"); };
    // shutting_down is already set from the first quit, and the second one still reaches
    // finish_quit.
    choose("quit");
    EXPECT_EQ(calls, (std::vector<std::string>{"finish quit"}));
}

// The change outlet over the shell: the menu is rebuilt at once on the loop thread and
// queued from any other; "changed" goes to the page first.
TEST(ShellOutlet, RefreshesTheMenuOnTheLoopThread) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    auto outlet = std::make_shared<ShellOutlet>(shell);
    core::MainBlock main;
    main.profile_list = {profile("Work", "m1", "work.json")};
    auto shared = std::make_shared<core::Shared>(core::SharedPaths{}, core::SharedSignals{}, std::move(main), outlet);
    platform::RecordingTray tray;
    // The first menu, built directly and with no version function. The counts below include it.
    ASSERT_TRUE(refresh_tray(*shared, tray, {}));
    // The refresher holds references to local variables of this test. It reports 2.0.0 as pending,
    // so the install item found below proves that the menu came from here.
    outlet->set_tray_refresher([&] { (void)refresh_tray(*shared, tray, [] { return std::optional<std::string>("2.0.0"); }); });

    // The lock lasts until the end of this statement and is free again when the change is
    // announced.
    shared->lock()->connected_decks = {{"m1:A", "Deck One"}};
    core::emit_changed(*shared);  // this thread made the shell: the loop thread
    EXPECT_EQ(tray.menus_set(), 2);
    EXPECT_EQ(tray.tooltip(), "Corvanel \u00b7 Deck One");
    EXPECT_EQ(tray.find("install-update:2.0.0")->text, "Restart to update to 2.0.0");
    EXPECT_EQ(shell->events(), (std::vector<platform::HeadlessShell::Event>{{"changed", "null"}}));

    // join() makes sure the other thread is done, so a count still at 2 means that the rebuild
    // waits in the shell's queue and isn't merely late.
    std::thread([&] { core::notify_changed(*shared); }).join();
    EXPECT_EQ(tray.menus_set(), 2) << "queued, not run on the watcher's thread";
    // Runs the queue on this thread, which is the loop thread, and brings the third menu.
    shell->run_pending();
    EXPECT_EQ(tray.menus_set(), 3);

    // A menu that can't be set leaves the icon as it was.
    tray.refuse_menus();
    // Without decks the tooltip would become "no deck plugged in". It keeps the old text, since a
    // refused menu must not leave the icon with a tooltip that disagrees with it.
    shared->lock()->connected_decks.clear();
    core::emit_changed(*shared);
    EXPECT_EQ(tray.tooltip(), "Corvanel \u00b7 Deck One");
    // Drops the lambda before the tray and the shared state that it refers to are destroyed.
    outlet->set_tray_refresher(nullptr);
}

TEST(ShellOutlet, DeckPressesReachThePageAsCodeAndState) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    commands::EditorDeckEvents presses(shell);
    // The two numbers arrive as a JSON array in the order given, code first, one event for each
    // call.
    presses.emit_deck_press(13, 1);
    presses.emit_deck_press(255, 0);
    EXPECT_EQ(shell->events(), (std::vector<platform::HeadlessShell::Event>{{"deck-press", "[13,1]"},
                                                                           {"deck-press", "[255,0]"}}));
}

TEST(ShellOutlet, ClosingTheWindowRunsTheCloseHandlerAndHides) {
    platform::HeadlessShell shell;
    int closed = 0;
    shell.set_close_requested([&] { ++closed; });
    shell.show_main();
    // The window isn't shown again between the requests, and the handler still runs for both.
    for (int i = 0; i < 2; ++i) shell.request_close();
    // Lets the shell work off what it has queued before the count and the visibility are read.
    shell.run_pending();
    EXPECT_EQ(closed, 2);
    EXPECT_FALSE(shell.main_visible());
}

}  // namespace
}  // namespace corvanel::app
