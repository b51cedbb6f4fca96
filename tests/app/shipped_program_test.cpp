// The program as it ships, run the way a user runs it for minutes at a time: the real GTK and
// WebKit window on an X server with a window manager, a private session bus with a
// notification area on it, a sound server and two simulated decks, in a home of its own.
// ctest runs this program twice, once over the release build and once over the test build
// (sanitizers); CORVANEL_PROGRAM_UNDER_TEST names the program file.
//
// Quitting: SIGTERM, SIGINT or SIGHUP at any moment from start-up on takes the Quit path:
// the signal is logged, both decks end cleared and dark, the exit code is 0. A second signal
// ends the quit at once, and leaves no private folder behind; nothing the log's file turns
// into holds a Quit up; an X server that goes away under the program is one log line, and the
// program goes on; the editor window goes with it and comes back when it does.
//
// Soak: for some minutes the decks are pressed and turned, the notification-area menu is
// worked over D-Bus, profile files are rewritten under the program and the update check
// fails (no network); the program keeps answering, holds its threads, descriptors and
// memory, and quits as above. CORVANEL_SOAK_MINUTES sets the length (bench/soak.sh runs
// it for half an hour against the release build). Throughout, the resident program maps none
// of the libraries its helper processes keep to themselves: GTK, WebKit, librsvg, cairo and
// libcurl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus.h"
#include "line_client.h"
#include "notification_area.h"
#include "profiles/profile_json.h"
#include "profiles/storage.h"
#include "program_harness.h"
#include "pulse.h"
#include "silent_x_server.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace corvanel::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[maybe_unused]] const auto* const kXvfb = use_xvfb({.window_manager = true});

constexpr int kSoakMinutes = 3;
// The release program starts in a second or two; the test build, under the sanitizers
// and beside the rest of the suite, may take many times that.
constexpr auto kStartPatience = std::chrono::milliseconds(150s);

// A clear leak over the soak, well above what start-up caches and pools settle at.
constexpr long kExtraDescriptors = 40;
constexpr long kExtraThreads = 24;

// What the starter profile puts on the AKP153E: its first page's first key is the text
// editor on this colour; 16 turns to the next page, whose key 0 comes back.
constexpr int kEditorKeyColour[] = {0x17, 0x30, 0x4D};

// The processes whose parent is `parent` and whose name (as the kernel keeps it, at most 15
// characters) begins with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto id = it->path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name may hold spaces and brackets of its own.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && comm.starts_with(name)) out.push_back(std::stoi(id));
    }
    return out;
}

// The one editor process the program runs; none while there isn't exactly one.
std::optional<pid_t> editor_of(pid_t program) {
    const auto editors = children_named(program, "corvanel-editor");
    if (editors.size() != 1) return std::nullopt;
    return editors.front();
}

// A process's open descriptors, by number, with what each one is.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code unreadable;
        out[std::stoi(it->path().filename().string())] = fs::read_symlink(it->path(), unreadable).string();
    }
    return out;
}

fs::path program_under_test() {
    const char* path = std::getenv("CORVANEL_PROGRAM_UNDER_TEST");
    return path != nullptr ? path : "";
}

int soak_minutes() {
    const char* text = std::getenv("CORVANEL_SOAK_MINUTES");
    const int minutes = text != nullptr ? std::atoi(text) : 0;
    return minutes > 0 ? minutes : kSoakMinutes;
}

// The lines of process `pid`'s memory map that name a library the resident program must never
// load: those live in the editor, the SVG helper and the transfer helper.
std::string helper_libraries_mapped(pid_t pid) {
    static const char* const kHelpersOwn[] = {"libgtk-", "libgdk-", "libwebkit", "libjavascriptcoregtk",
                                              "librsvg", "libcairo", "libcurl"};
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string found;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string_view file = std::string_view(line).substr(slash + 1);
        for (const char* name : kHelpersOwn) {
            if (file.starts_with(name) && found.find(file) == std::string::npos) found += std::string(file) + "\n";
        }
    }
    return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string soak_profile(int round) {
    return R"({"name": "Soak", "device": "mirabox-n3-v3", "pages": [
  {"name": "One", "keys": {
    "0": {"title": "Round )" +
           std::to_string(round) + R"(", "color": "#204020"},
    "1": {"title": "Next", "action": {"type": "page", "to": "next"}}}},
  {"name": "Two", "keys": {
    "1": {"title": "Back", "action": {"type": "page", "to": "One"}}}}]}
)";
}

// A profile for the big deck whose file, as the program writes it, is `file_bytes` long: its
// shown page is empty, and a text key on its second page takes the room.
std::string big_profile(std::size_t file_bytes) {
    const auto text_of = [](std::size_t n) {
        return R"({"name":"Big","device":"ajazz-akp153e-rev2","pages":[{"name":"Main","keys":{}},)"
               R"({"name":"Bulk","keys":{"0":{"action":{"type":"text","text":")" +
               std::string(n, 'x') + R"("}}}}]})";
    };
    const auto written = [&](std::size_t n) -> std::size_t {
        const auto read = profiles::profile_from_text(text_of(n));
        EXPECT_TRUE(read) << read.error();
        if (!read) return 0;
        const auto text = profiles::profile_to_text(*read);
        EXPECT_TRUE(text) << text.error();
        return text ? text->size() : 0;
    };
    const std::size_t n = file_bytes - written(0);
    EXPECT_EQ(written(n), file_bytes);
    return text_of(n);
}

// Where the page shows the open profile's name: the first text in the centre column under the
// header (x near its left and y through its middle, in the window); none before it shows.
std::optional<std::pair<int, int>> profile_name_field(const render::Image& window) {
    constexpr std::uint32_t kLeft = 250, kRight = 900, kTop = 48, kBottom = 260;
    std::optional<std::uint32_t> top, bottom, left;
    for (std::uint32_t y = kTop; y < kBottom && y < window.height(); ++y) {
        bool light = false;
        for (std::uint32_t x = kLeft; x < kRight && x < window.width(); ++x) {
            if (window.pixel(x, y)[0] <= 0xC0) continue;
            light = true;
            left = left ? std::min(*left, x) : x;
        }
        if (light && !top) top = y;
        if (light) bottom = y;
        if (!light && top) break;
    }
    if (!top || !left) return std::nullopt;
    return std::pair{static_cast<int>(*left) + 4, static_cast<int>((*top + *bottom) / 2)};
}

// Whether the page shows a banner: a row of the banners' colour across the centre and the
// right column.
bool shows_banner(const render::Image& window) {
    for (std::uint32_t y = 40; y < 200 && y < window.height(); ++y) {
        std::uint32_t run = 0;
        for (std::uint32_t x = 240; x < window.width(); ++x) {
            run = near(window.pixel(x, y), 0x2A, 0x21, 0x13) ? run + 1 : 0;
            if (run >= 600) return true;
        }
    }
    return false;
}

// One run of the program with everything a desktop session gives it.
class ShippedProgram : public ::testing::Test {
protected:
    void start() {
        const auto path = program_under_test();
        ASSERT_FALSE(path.empty()) << "CORVANEL_PROGRAM_UNDER_TEST names no program";
        ASSERT_TRUE(fs::is_regular_file(path))
            << path << " is missing: build it first (scripts/test builds the release program before the tests)";
        ASSERT_TRUE(pulse_ready());
        ASSERT_TRUE(akp_.model && n3_.model);
        std::string error;
        bus_ = PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        area_ = NotificationArea::start(bus_->address(), error);
        ASSERT_TRUE(area_) << error;
        started_at_ = Clock::now();
        const int own_error_output = error_output_ >= 0 ? ::dup(STDERR_FILENO) : -1;
        if (own_error_output >= 0) ::dup2(error_output_, STDERR_FILENO);
        program_ = std::make_unique<Program>(path, home_.path(), bus_->address(), arguments_, environment_);
        if (own_error_output >= 0) {
            ::dup2(own_error_output, STDERR_FILENO);
            ::close(own_error_output);
        }
        ASSERT_TRUE(program_->started());
    }

    // Waits until the decks show the starter profile, the window its page and the
    // notification area the program's icon.
    void wait_until_ready() {
        ASSERT_TRUE(eventually([&] { return on_first_page() && n3_.picture(); }, kStartPatience))
            << "the decks were never drawn; " << ended() << "\n" << log_tail(home_.path());
        ASSERT_TRUE(eventually(
            [&] {
                const auto window = window_picture("Corvanel");
                return window && shows_text(*window);
            },
            kStartPatience))
            << "the editor window never showed its page; " << ended();
        ASSERT_TRUE(eventually([&] { return (item_ = area_->item_of(program_->pid())).has_value(); }, kStartPatience))
            << "the icon never registered with the notification area; " << ended();
    }

    std::string ended() { return "the program: " + describe_status(program_->running() ? std::nullopt : program_->wait(0ms)); }

    bool on_first_page() const {
        const auto picture = akp_.picture();
        return picture && near(picture->pixel(8 + 12, 8 + 12), kEditorKeyColour[0], kEditorKeyColour[1], kEditorKeyColour[2]);
    }
    bool on_second_page() const {
        const auto picture = akp_.picture();
        return picture && !near(picture->pixel(8 + 12, 8 + 12), kEditorKeyColour[0], kEditorKeyColour[1], kEditorKeyColour[2]);
    }

    // Sends `lines` to a deck's socket; the reason when the deck didn't take each line.
    static std::optional<std::string> tell(const DeckFiles& deck, const std::vector<std::string>& lines) {
        std::string text, expected;
        for (const auto& line : lines) {
            text += line + "\n";
            expected += "ok\n";
        }
        const auto answer = ask_socket(deck.file(".sock"), text);
        if (answer == expected) return std::nullopt;
        return deck.name + " answered \"" + answer + "\" to \"" + text + "\"";
    }

    // A second SIGTERM while the first one's quit is under way (in its pause, long before
    // the decks and the loop are done) ends the program at once, with exit code 1. The
    // second is sent once the first was taken, so that the two aren't merged into one.
    void expect_second_signal_ends_the_quit_at_once() {
        program_->signal(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !signal_pending(program_->pid(), SIGTERM); }))
            << "the program never took the first SIGTERM";
        program_->signal(SIGTERM);
        const auto status = program_->wait(10s);
        ASSERT_TRUE(status) << "a second SIGTERM didn't end the program";
        EXPECT_EQ(describe_status(status), "exit code 1");
    }

    // Signals the program and checks that it took the Quit path; whether both decks were
    // left dark (or, with `untouched_counts`, never started).
    bool quit_with(int number, const char* name, bool untouched_counts = false) {
        program_->signal(number);
        const auto status = program_->wait(kStartPatience);
        EXPECT_EQ(describe_status(status), "exit code 0") << log_tail(home_.path());
        const auto line = std::string(name) + " received\n";
        EXPECT_NE(file_text(log_file(home_.path())).find(line), std::string::npos)
            << "no \"" << name << " received\" in the log:\n" << log_tail(home_.path());
        bool dark = true;
        for (const auto* deck : {&akp_, &n3_}) dark = expect_left_dark(*deck, untouched_counts) && dark;
        return dark;
    }

    TempDir home_{"corvanel-shipped"};
    DeckFiles akp_ = DeckFiles::first(home_.path(), "ajazz-akp153e-rev2");
    DeckFiles n3_ = DeckFiles::first(home_.path(), "mirabox-n3-v3");
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<NotificationArea> area_;
    std::unique_ptr<Program> program_;
    std::optional<NotificationArea::Item> item_;
    Clock::time_point started_at_;
    // The program's error output; -1: this test's own.
    int error_output_ = -1;
    // Its arguments, and its environment besides the home, the bus and the decks.
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
};

struct QuitCase {
    const char* signal_name;
    int signal;
    std::chrono::milliseconds after;  // from the start of the process
};

class QuitSignal : public ShippedProgram, public ::testing::WithParamInterface<QuitCase> {};

// In the middle of start-up (before the window, the decks or the icon are up) and once
// it has settled: a signal never ends the program any other way. No program can handle a
// signal while it is still being loaded, which a loaded machine can stretch to seconds, so
// the signal goes at its moment or, when that comes earlier, once the program's handler is
// in place. A deck the program hadn't started when quitting began is left as it was.
TEST_P(QuitSignal, TakesTheQuitPathAtAnyMomentOfStartUp) {
    const auto [name, number, after] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return handles_signal(program_->pid(), number); }, kStartPatience))
        << "the program never took " << name << "; " << ended();
    const auto taken = Clock::now() - started_at_;
    std::this_thread::sleep_until(started_at_ + after);
    ASSERT_TRUE(program_->running()) << "it ended before the signal: " << ended() << "\n" << log_tail(home_.path());
    if (taken > after)
        std::printf("[quit] %s sent %lld ms after the start, once the program's handler was in place\n", name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(taken).count()));
    quit_with(number, name, true);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(QuitCase{"SIGTERM", SIGTERM, 300ms}, QuitCase{"SIGTERM", SIGTERM, 1s},
                                           QuitCase{"SIGINT", SIGINT, 2s}, QuitCase{"SIGTERM", SIGTERM, 3s},
                                           QuitCase{"SIGTERM", SIGTERM, 8s}, QuitCase{"SIGHUP", SIGHUP, 8s}),
                         [](const auto& info) {
                             return std::string(info.param.signal_name) + "_after_" +
                                    std::to_string(info.param.after.count()) + "ms";
                         });

// With the editor stopped (SIGSTOP) and far more changes than its socket holds, the
// program goes on: every menu click is answered, the decks follow presses and the menu, the
// stopped editor is ended, and SIGTERM quits with both decks dark.
TEST_F(ShippedProgram, AStoppedEditorHoldsNothingUp) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    const auto editor = editor_of(program_->pid());
    ASSERT_TRUE(editor) << "no editor process";
    ASSERT_EQ(::kill(*editor, SIGSTOP), 0);

    // Each choice is a change the page is told of.
    for (int click = 0; click < 600; ++click) {
        const int level = 25 * (1 + click % 4);
        const auto failed = area_->click(*item_, {"Brightness", std::to_string(level) + "%"});
        ASSERT_FALSE(failed) << "click " << click << ": " << *failed << "; " << ended();
    }
    ASSERT_FALSE(area_->click(*item_, {"Brightness", "50%"}));
    EXPECT_TRUE(eventually([&] { return n3_.replay().brightness() == 50; })) << "the decks didn't follow the menu";
    ASSERT_FALSE(tell(akp_, {"press 16", "release 16"}));
    EXPECT_TRUE(eventually([&] { return on_second_page(); })) << "the deck's page didn't change";
    EXPECT_TRUE(eventually([&] {
        return file_text(log_file(home_.path())).find("The editor window stopped answering and was ended") !=
               std::string::npos;
    })) << log_tail(home_.path());
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// A forced end (a second SIGTERM while the first one's quit is under way) removes the
// program's private temporary folders before it ends: here its state folder, which it keeps
// in TMPDIR because its own folder is open to other users.
TEST_F(ShippedProgram, ASecondSignalEndsTheQuitAtOnceAndLeavesNoPrivateFolder) {
    const auto temporary = home_ / "tmp";
    fs::create_directories(temporary);
    fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace);
    const auto state = home_ / ".local/state";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::all, fs::perm_options::replace);
    environment_ = {"TMPDIR=" + temporary.string()};
    ASSERT_NO_FATAL_FAILURE(start());
    const auto private_folders = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temporary))
            if (entry.path().filename().string().starts_with("corvanel-")) found.push_back(entry.path());
        return found;
    };
    // Drawn: the big deck's picture is in the private folder.
    ASSERT_TRUE(eventually(
        [&] {
            const auto folders = private_folders();
            return folders.size() == 1 && folders[0].filename().string().starts_with("corvanel-state-") &&
                   fs::exists(folders[0] / "simulated" / (akp_.name + ".png"));
        },
        kStartPatience))
        << "the decks were never drawn into a private folder in TMPDIR; " << ended();
    ASSERT_NO_FATAL_FAILURE(expect_second_signal_ends_the_quit_at_once());
    std::string left;
    for (const auto& folder : private_folders()) left += folder.string() + "\n";
    EXPECT_EQ(left, "") << "left behind in TMPDIR";
}

// The same with the program's error output full (a pipe nobody reads): the forced end
// doesn't wait on it.
TEST_F(ShippedProgram, ASecondSignalEndsTheQuitAtOnceWhenTheErrorOutputIsFull) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
        const std::string block(chunk, '.');
        while (::write(ends[1], block.data(), block.size()) > 0) {
        }
    }
    // Full, and a writer now waits on it.
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
    error_output_ = ends[1];
    ASSERT_NO_FATAL_FAILURE(start());
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] { return on_first_page(); }, kStartPatience))
        << "the decks were never drawn; " << ended() << "\n" << log_tail(home_.path());
    ASSERT_NO_FATAL_FAILURE(expect_second_signal_ends_the_quit_at_once());
    ::close(ends[0]);
}

// The menu's Quit with the log's file turned into a pipe that nobody reads: the lines are
// lost, nothing waits on them, and the program ends as a Quit ends, well within the
// deadline.
TEST_F(ShippedProgram, AMenuQuitEndsWhateverTheLogFileBecame) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    const auto log = log_file(home_.path());
    fs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_FALSE(area_->click(*item_, {"Quit Corvanel"}));
    const auto status = program_->wait(25s);
    fs::remove(log);
    ASSERT_TRUE(status) << "the Quit didn't end the program within 25 s";
    EXPECT_EQ(describe_status(status), "exit code 0");
    for (const auto* deck : {&akp_, &n3_}) expect_left_dark(*deck);
}

// The X server ends under the program (as it may at a sign-out, or when it crashes): the
// program says so in one log line and goes on without it. Its menu and its decks still
// answer, and a SIGTERM still quits it with both decks dark.
TEST_F(ShippedProgram, GoesOnWhenTheXServerEnds) {
    std::string error;
    auto x_server = PrivateXServer::start(error);
    ASSERT_TRUE(x_server) << error;
    environment_ = {"DISPLAY=" + x_server->display()};
    arguments_ = {"--tray"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return on_first_page() && n3_.picture(); }, kStartPatience))
        << "the decks were never drawn; " << ended() << "\n" << log_tail(home_.path());
    ASSERT_TRUE(eventually([&] { return (item_ = area_->item_of(program_->pid())).has_value(); }, kStartPatience))
        << "the icon never registered with the notification area; " << ended();

    x_server->end();
    const char* const lost = "Lost the connection to the X display ";
    const auto log_count = [&] { return count_of(file_text(log_file(home_.path())), lost); };
    ASSERT_TRUE(eventually([&] { return log_count() > 0 || !program_->running(); }))
        << "the loss was never logged; " << ended() << "\n" << log_tail(home_.path());
    ASSERT_TRUE(program_->running()) << "it ended with the X server: " << ended() << "\n" << log_tail(home_.path());

    ASSERT_FALSE(area_->click(*item_, {"Brightness", "50%"}));
    EXPECT_TRUE(eventually([&] { return n3_.replay().brightness() == 50; })) << "the decks didn't follow the menu";
    ASSERT_FALSE(tell(akp_, {"press 16", "release 16"}));
    EXPECT_TRUE(eventually([&] { return on_second_page(); })) << "the deck's page didn't change";
    EXPECT_EQ(log_count(), 1u) << log_tail(home_.path());
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// An X server that takes connections and never answers (a stopped or wedged one): the
// small deck's Text and Hotkey keys give up within the time the server has to answer, and
// say so, and the Run key pressed after them runs while the server still keeps silent.
TEST_F(ShippedProgram, KeysForAnXDisplayThatNeverAnswersHoldUpNoActionBehindThem) {
    SilentXServer silent;
    ASSERT_TRUE(silent.ok());
    const auto ran = home_ / "ran";
    write_file(home_ / ".config/Corvanel/profiles/keys.json", R"({"name": "Keys", "device": "mirabox-n3-v3", "pages": [
  {"name": "One", "keys": {
    "0": {"title": "Type", "action": {"type": "text", "text": "abc"}},
    "1": {"title": "Copy", "action": {"type": "hotkey", "chords": [["Ctrl", "C"]]}},
    "2": {"title": "Run", "action": {"type": "run", "command": "/usr/bin/touch", "args": [")" +
                                                 ran.string() + R"("]}}}}]}
)");
    environment_ = {"DISPLAY=" + silent.display()};
    arguments_ = {"--tray"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return n3_.picture().has_value(); }, kStartPatience))
        << "the small deck was never drawn; " << ended() << "\n" << log_tail(home_.path());

    ASSERT_FALSE(tell(n3_, {"press 0", "release 0", "press 1", "release 1", "press 2", "release 2"}));
    EXPECT_TRUE(eventually([&] { return fs::exists(ran); }))
        << "the Run key waited for the keys before it; " << ended() << "\n" << log_tail(home_.path());
    const auto log = file_text(log_file(home_.path()));
    for (const char* line : {
             R"(Text { text: "3 characters" } didn't work: The keystrokes didn't go through; the X display didn't answer)",
             R"(Hotkey { chords: [["Ctrl", "C"]] } didn't work: The keystrokes didn't go through; the X display didn't )"
             R"(answer)"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log_tail(home_.path());
    }
    silent.hang_up();
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// Started without XAUTHORITY (as a session started with startx is), the program names the
// authority file the X libraries would read, $HOME/.Xauthority, before any of its threads
// connects, so that connections made at once on several threads never work that name out
// in the libraries' one buffer under each other. What it starts inherits the name.
TEST_F(ShippedProgram, NamesTheXAuthorityFileWhereTheSessionLeavesItUnnamed) {
    ::unsetenv("XAUTHORITY");  // the program inherits this test's environment
    const auto named = home_ / "named";
    write_file(home_ / ".config/Corvanel/profiles/keys.json", R"({"name": "Keys", "device": "mirabox-n3-v3", "pages": [
  {"name": "One", "keys": {
    "0": {"title": "Tell", "action": {"type": "run", "command": "/bin/sh",
          "args": ["-c", "printf %s \"${XAUTHORITY-unnamed}\" > \"$0.part\" && mv \"$0.part\" \"$0\"", ")" +
                                                 named.string() + R"("]}}}}]}
)");
    arguments_ = {"--tray"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return n3_.picture().has_value(); }, kStartPatience))
        << "the small deck was never drawn; " << ended() << "\n" << log_tail(home_.path());

    ASSERT_FALSE(tell(n3_, {"press 0", "release 0"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(named); }))
        << "the Run key never ran; " << ended() << "\n" << log_tail(home_.path());
    EXPECT_EQ(file_text(named), (home_.path() / ".Xauthority").string());
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// The X server ends under the open editor window (as when it crashes or restarts): the
// window went with its display, which isn't a window that couldn't open, and it opens again
// once a server is back on that display.
TEST_F(ShippedProgram, TheEditorWindowGoesWithTheXServerAndComesBackWithIt) {
    std::string error;
    auto x_server = PrivateXServer::start(error);
    ASSERT_TRUE(x_server) << error;
    environment_ = {"DISPLAY=" + x_server->display()};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return on_first_page() && n3_.picture(); }, kStartPatience))
        << "the decks were never drawn; " << ended() << "\n" << log_tail(home_.path());
    // The window is up once its web engine runs.
    std::optional<pid_t> first;
    ASSERT_TRUE(eventually(
        [&] {
            first = editor_of(program_->pid());
            return first && !children_named(*first, "WebKitWebProces").empty();
        },
        kStartPatience))
        << "the editor window never came; " << ended() << "\n" << log_tail(home_.path());

    x_server->end();
    const auto log = [&] { return file_text(log_file(home_.path())); };
    ASSERT_TRUE(eventually([&] { return log().find("The editor window ended with its display") != std::string::npos; }))
        << ended() << "\n" << log_tail(home_.path());
    ASSERT_TRUE(x_server->start_again(error)) << error;
    std::optional<pid_t> again;
    EXPECT_TRUE(eventually(
        [&] {
            again = editor_of(program_->pid());
            return again && *again != *first && !children_named(*again, "WebKitWebProces").empty();
        },
        kStartPatience))
        << "the window didn't come back with the display; " << ended() << "\n" << log_tail(home_.path());
    EXPECT_EQ(log().find("Couldn't open the editor window"), std::string::npos) << log_tail(home_.path());
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// Neither the editor nor its web engine's processes hold anything of the program's but
// what the editor needs: the editor its channel as descriptor 3, the web processes not even
// that, and none of them a descriptor the program inherited from whoever started it.
TEST_F(ShippedProgram, TheEditorAndItsWebProcessesHoldOnlyTheirOwnDescriptors) {
    const fs::path marker = home_.path() / "inherited-marker";
    write_file(marker, "");
    // Open across exec, as a shell may leave one to the programs it starts.
    const int inherited = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(inherited, 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ::close(inherited);
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    const auto editor = editor_of(program_->pid());
    ASSERT_TRUE(editor) << "no editor process";
    std::vector<pid_t> web;
    ASSERT_TRUE(eventually([&] {
        web = children_named(*editor, "WebKitWebProces");
        const auto network = children_named(*editor, "WebKitNetworkPr");
        web.insert(web.end(), network.begin(), network.end());
        return web.size() >= 2;
    })) << "the editor's web and network processes weren't found";

    const auto own = descriptors_of(*editor);
    ASSERT_TRUE(own.contains(3));
    const std::string channel = own.at(3);
    EXPECT_TRUE(channel.starts_with("socket:")) << channel;
    // The program's end of the channel is its own socket; the editor's is shared with nobody.
    for (const auto& [fd, what] : descriptors_of(program_->pid())) EXPECT_NE(what, channel) << "program fd " << fd;
    for (const pid_t pid : std::vector<pid_t>{*editor}) {
        for (const auto& [fd, what] : descriptors_of(pid)) EXPECT_NE(what, marker.string()) << "editor fd " << fd;
    }
    for (const pid_t pid : web) {
        for (const auto& [fd, what] : descriptors_of(pid)) {
            EXPECT_NE(what, channel) << "web process " << pid << " holds the editor's channel as fd " << fd;
            EXPECT_NE(what, marker.string()) << "web process " << pid << " holds fd " << fd;
        }
    }
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// Every close of the window is taken on the first request, on a fresh window and on one
// shown again within its minute, time after time.
TEST_F(ShippedProgram, EveryCloseOfTheWindowIsTakenTheFirstTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    const auto shown = [] {
        const auto window = window_picture("Corvanel");
        return window && shows_text(*window);
    };
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(tools::close_window("Corvanel")) << "round " << round << ": the window wasn't shown";
        ASSERT_TRUE(eventually([&] { return !window_picture("Corvanel"); }, 10s))
            << "round " << round << ": the window stayed after one close request";
        ASSERT_FALSE(area_->click(*item_, {"Open editor"}));
        ASSERT_TRUE(eventually(shown, kStartPatience)) << "round " << round << ": the window didn't come back";
    }
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// "Open editor" chosen just after the hidden editor's minute ended it: a fresh editor opens,
// while the old one is still on its way out (held there by a stop, so that the moment
// can't be missed).
TEST_F(ShippedProgram, OpenEditorJustAfterTheMinuteOpensAFreshOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    const auto old_editor = editor_of(program_->pid());
    ASSERT_TRUE(old_editor);
    ASSERT_TRUE(tools::close_window("Corvanel"));
    ASSERT_TRUE(eventually([&] { return !window_picture("Corvanel"); }, 10s));
    const auto closed = Clock::now();
    // Stopped before its minute is up: the quit it is then sent waits in its socket.
    std::this_thread::sleep_until(closed + 50s);
    ASSERT_EQ(::kill(*old_editor, SIGSTOP), 0) << "the editor ended before its minute\n" << log_tail(home_.path());
    std::this_thread::sleep_until(closed + 63s);
    ASSERT_FALSE(area_->click(*item_, {"Open editor"}));
    std::this_thread::sleep_for(1s);
    ::kill(*old_editor, SIGCONT);
    EXPECT_TRUE(eventually(
        [&] {
            const auto window = window_picture("Corvanel");
            return window && shows_text(*window);
        },
        kStartPatience))
        << "the window never came; " << ended() << "\n" << log_tail(home_.path());
    // The old one is gone by now (ended or killed after its grace); the fresh one is the window.
    std::optional<pid_t> now;
    EXPECT_TRUE(eventually([&] { return (now = editor_of(program_->pid())) && *now != *old_editor; }));
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

// A profile made too large in the window as a user does it, typing into its name: the page
// marks its edits as not saved and leaves the file as it was, and closing the window asks
// first, as the menu's Quit does; shortened, it saves, the mark goes and a close hides the window at once. The
// engine's menu shows nowhere outside a text field.
TEST_F(ShippedProgram, AProfileTooLargeToSaveStaysMarkedAndClosingAsksFirst) {
    const auto file = home_ / ".config/Corvanel/profiles/big.json";
    write_file(file, big_profile(profiles::kMaxProfileFileBytes - 10));
    const std::string on_disk = file_text(file);
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<std::pair<int, int>> name;
    ASSERT_TRUE(eventually(
        [&] {
            const auto window = window_picture("Corvanel");
            return window && (name = profile_name_field(*window)).has_value();
        },
        kStartPatience))
        << "the window never showed the profile; " << ended() << "\n" << log_tail(home_.path());
    const auto xdotool = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        return run_program(arguments).exit_code == 0;
    };
    const auto click = [&](int x, int y, const char* button) {
        const auto origin = tools::window_origin("Corvanel");
        return origin && xdotool({"mousemove", std::to_string(origin->first + x), std::to_string(origin->second + y),
                                  "click", button});
    };
    const auto banner = [] {
        const auto window = window_picture("Corvanel");
        return window && shows_banner(*window);
    };

    // A right click outside a text field shows no menu: in the header, between the deck's
    // state and the brightness.
    const int popups = tools::shown_popups(60);
    ASSERT_TRUE(click(700, 20, "3"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(tools::shown_popups(60), popups) << "a menu shows outside a text field";
    ASSERT_TRUE(xdotool({"key", "Escape"}));

    // Twenty characters more than its file can take.
    ASSERT_TRUE(click(name->first, name->second, "1"));
    ASSERT_TRUE(xdotool({"key", "End"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", std::string(20, 'z')}));
    ASSERT_TRUE(eventually(banner)) << "no mark of the changes not saved; " << ended() << "\n" << log_tail(home_.path());
    EXPECT_EQ(file_text(file), on_disk);

    // Closing asks first; kept editing, the window stays, and the mark with it.
    ASSERT_TRUE(tools::close_window("Corvanel"));
    ASSERT_TRUE(eventually([] { return window_picture("Changes not saved").has_value(); }))
        << "closing didn't ask; " << ended();
    ASSERT_TRUE(tools::close_window("Changes not saved"));
    ASSERT_TRUE(eventually([] { return !window_picture("Changes not saved"); }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(window_picture("Corvanel").has_value()) << "the window closed without the user's say";
    EXPECT_TRUE(banner());

    // So does the menu's Quit, over the window: kept editing, the program goes on, and the
    // window with its mark.
    ASSERT_TRUE(eventually([&] { return (item_ = area_->item_of(program_->pid())).has_value(); }, kStartPatience))
        << "the icon never registered with the notification area; " << ended();
    EXPECT_FALSE(area_->click(*item_, {"Quit Corvanel"}));
    ASSERT_TRUE(eventually([] { return window_picture("Changes not saved").has_value(); }))
        << "the Quit didn't ask; " << ended();
    ASSERT_TRUE(tools::close_window("Changes not saved"));
    ASSERT_TRUE(eventually([] { return !window_picture("Changes not saved"); }));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(program_->running()) << "the Quit went ahead without the user's say; " << ended();
    EXPECT_TRUE(window_picture("Corvanel").has_value());
    EXPECT_TRUE(banner());

    // Shortened by one character more than was typed, in the field that kept the focus (the
    // banner now covers where it was): it fits, it saves, and the mark goes. A save of 16 MB is
    // written off the loop, and under the sanitizers takes a while: the test waits for it as
    // long as for a start.
    ASSERT_TRUE(xdotool({"search", "--name", "^Corvanel$", "windowactivate", "--sync"}));
    ASSERT_TRUE(xdotool({"key", "End"}));
    ASSERT_TRUE(xdotool({"key", "--delay", "20", "--repeat", "21", "BackSpace"}));
    EXPECT_TRUE(eventually([&] { return file_text(file).find(R"("name": "Bi",)") != std::string::npos; },
                           kStartPatience))
        << "the shortened profile wasn't saved: " << file_text(file).substr(0, 120) << "\n" << log_tail(home_.path());
    EXPECT_TRUE(eventually([&] { return !banner(); }, kStartPatience)) << "the mark stayed";
    ASSERT_TRUE(tools::close_window("Corvanel"));
    EXPECT_TRUE(eventually([] { return !window_picture("Corvanel"); }, 10s)) << "the window stayed";
    EXPECT_FALSE(window_picture("Changes not saved").has_value());
    EXPECT_TRUE(quit_with(SIGTERM, "SIGTERM"));
}

TEST_F(ShippedProgram, KeepsAnsweringThroughMinutesOfUse) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto profiles = home_ / ".config/Corvanel/profiles";
    ASSERT_NO_FATAL_FAILURE(wait_until_ready());
    EXPECT_EQ(helper_libraries_mapped(program_->pid()), "") << "the resident program maps these at start";
    // A profile for the small deck beside the starter, for the menu to offer.
    write_file(profiles / "soak.json", soak_profile(0));
    ASSERT_TRUE(eventually([&] { return area_->menu_text(*item_).find("  Soak\n") != std::string::npos; }))
        << area_->menu_text(*item_);

    const auto minutes = soak_minutes();
    const auto report_every = minutes <= 10 ? std::chrono::minutes(1) : std::chrono::minutes(5);
    const auto soak_start = Clock::now();
    const auto soak_end = soak_start + std::chrono::minutes(minutes);
    auto report = [&](const char* when) -> std::optional<ProcessUsage> {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - soak_start).count();
        const auto usage = program_->running() ? process_usage(program_->pid()) : std::nullopt;
        std::printf("[soak %s %lld:%02lld] %s: %s\n", program_under_test().c_str(), seconds / 60, seconds % 60, when,
                    usage ? (describe_usage(*usage) + ", running").c_str() : ended().c_str());
        std::fflush(stdout);
        return usage;
    };
    const auto first = report("start");
    ASSERT_TRUE(first);

    int round = 0;
    const auto log_count = [&](const char* part) { return count_of(file_text(log_file(home_.path())), part); };
    // Each step is something a user does; it gives the reason when the program didn't
    // follow within the patience.
    using Step = std::pair<const char*, std::function<std::optional<std::string>()>>;
    const std::vector<Step> steps = {
        {"page key", [&]() -> std::optional<std::string> {
             // The picture file shows the page the deck is on; the page key there turns it.
             const bool first_page = on_first_page();
             if (auto failed = tell(akp_, {first_page ? "press 16" : "press 0", first_page ? "release 16" : "release 0"}))
                 return failed;
             if (eventually([&] { return first_page ? on_second_page() : on_first_page(); })) return std::nullopt;
             return std::string("the deck's page didn't change");
         }},
        {"brightness key", [&] { return tell(akp_, {"press 15", "release 15"}); }},
        {"sound and copy keys", [&] {
             return tell(akp_, {"press 13", "release 13", "press 12", "release 12", "press 14", "release 14",
                                "press 14", "release 14", "press 6", "release 6"});
         }},
        {"small deck", [&] {
             return tell(n3_, {"press 1", "release 1", "turn 0 left", "turn 0 right", "push 0", "turn 2 right",
                               "press 6", "release 6"});
         }},
        {"menu brightness", [&]() -> std::optional<std::string> {
             const int level = 25 * (1 + round % 3);
             if (auto failed = area_->click(*item_, {"Brightness", std::to_string(level) + "%"})) return failed;
             if (eventually([&] { return n3_.replay().brightness() == level; })) return std::nullopt;
             return "the decks didn't take the menu's brightness " + std::to_string(level) + " %";
         }},
        {"menu entries", [&]() -> std::optional<std::string> {
             switch (round % 4) {
                 case 0: return area_->click(*item_, {"Profile", "Soak"});
                 case 1: return area_->click(*item_, {"Open editor"});
                 case 2: return area_->click(*item_, {"Deck sleeps", "Not when idle"});
                 default: return area_->click(*item_, {"Check for updates"});
             }
         }},
        {"profile files", [&]() -> std::optional<std::string> {
             const auto before = log_count("Reloaded ");
             write_file(profiles / "soak.json", soak_profile(round));
             if (round % 2 == 1) fs::last_write_time(profiles / "starter.json", fs::file_time_type::clock::now());
             if (eventually([&] { return log_count("Reloaded ") > before; })) return std::nullopt;
             return std::string("the rewritten profile wasn't reloaded");
         }},
    };

    auto next_report = soak_start + report_every;
    bool failed = false;
    while (!failed && Clock::now() < soak_end) {
        for (const auto& [name, step] : steps) {
            const auto problem = step();
            const bool alive = program_->running();
            if (problem || !alive) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - soak_start).count();
                ADD_FAILURE() << "round " << round << " (" << seconds << " s in), " << name << ": "
                              << problem.value_or("") << "; " << ended() << "\n" << log_tail(home_.path());
                failed = true;
                break;
            }
            std::this_thread::sleep_for(150ms);
        }
        ++round;
        if (Clock::now() >= next_report && Clock::now() < soak_end) {
            report("running");
            next_report += report_every;
        }
    }
    if (failed) return;

    // Still answering at the end: the page key turns the page, the window shows its page,
    // and the first update check, a minute in, failed without harm.
    const auto last_turn = steps.front().second();
    EXPECT_FALSE(last_turn) << *last_turn;
    const auto window = window_picture("Corvanel");
    EXPECT_TRUE(window && shows_text(*window)) << "the editor window no longer shows its page";
    if (minutes >= 2) {
        EXPECT_GE(log_count("Couldn't check for updates"), 1u) << log_tail(home_.path());
    }
    // The keys drawn, the editor opened and the update checked took none of them in.
    EXPECT_EQ(helper_libraries_mapped(program_->pid()), "") << "the resident program maps these after the soak";

    const auto last = report("end");
    ASSERT_TRUE(last);
    std::printf("[soak] %d rounds\n", round);
    EXPECT_LE(last->descriptors, first->descriptors + kExtraDescriptors);
    EXPECT_LE(last->threads, first->threads + kExtraThreads);
    // Memory settles after the first minutes (caches, the sanitizers' quarantine); a leak
    // keeps growing, so the bound is on growth beyond doubling.
    EXPECT_LE(last->resident_kib, 2 * first->resident_kib + 64 * 1024);

    const bool dark = quit_with(SIGTERM, "SIGTERM");
    std::printf("[soak] after SIGTERM: %s, decks dark: %s\n", describe_status(program_->wait(0ms)).c_str(),
                dark ? "yes" : "no");
}

}  // namespace
}  // namespace corvanel::testing
