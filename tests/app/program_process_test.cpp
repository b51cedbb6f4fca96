// The built program, run as a user runs it on a headless X server with a private session
// bus, with two simulated decks in a home of its own: it shows its window (kept as a
// screenshot among the test artefacts), draws the starter profile, follows a page key
// pressed on the deck, and on SIGTERM takes the menu's Quit path, leaves both decks
// cleared and dark and ends with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_models.h"
#include "devices/sim/capture.h"
#include "devices/sim/fake_deck.h"
#include "render/codec.h"
#include "dbus.h"
#include "line_client.h"
#include "platform/autostart.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace corvanel::devices::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::ask_socket;
using corvanel::testing::TempDir;

constexpr auto kPatience = 30s;

[[maybe_unused]] const auto* const kXvfb = corvanel::testing::use_xvfb();

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::uint8_t> file_bytes(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    const auto text = corvanel::testing::read_file(file);
    return {text.begin(), text.end()};
}

SharedDeviceDef builtin(const std::string& id) {
    for (auto& m : builtin_device_models())
        if (m->id == id) return m;
    return nullptr;
}

// The program, started with HOME and the XDG folders in `home`.
class Program {
public:
    // `bus` is the session bus address the program is given.
    Program(const fs::path& home, const std::string& bus) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_") ||
                entry.starts_with("CORVANEL_"))
                continue;
            env.push_back(entry);
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
        env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
        env.push_back("CORVANEL_SIMULATED_DECKS=ajazz-akp153e-rev2,mirabox-n3-v3");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = CORVANEL_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit code once the program ended within the time limit.
    std::optional<int> exit_code() {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// One simulated deck's files, read the way the deck itself reads its reports.
struct DeckFiles {
    fs::path folder;
    std::string name;
    SharedDeviceDef model;

    fs::path file(const char* extension) const { return folder / (name + extension); }
    FakeDeck replay() const {
        const std::size_t packet = model->protocol == 1 ? 512 : 1024;
        FakeDeck deck(packet, packet + 1);
        feed_capture(deck, file_bytes(file(".capture")));
        return deck;
    }
    std::optional<render::Image> picture() const {
        const auto png = file_bytes(file(".png"));
        auto image = render::decode_png(png);
        if (!image) return std::nullopt;
        return std::move(*image);
    }
};

// The top-level window called `title` once the X server shows it, as a picture; none
// when it isn't shown.
std::optional<render::Image> window_picture(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<render::Image> picture;
    std::function<void(Window)> visit = [&](Window window) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (!picture && XFetchName(display, window, &name) && name != nullptr && title == name &&
            XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            if (XImage* shot = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
                render::Image image(attributes.width, attributes.height, render::Image::rgb);
                for (int y = 0; y < attributes.height; ++y)
                    for (int x = 0; x < attributes.width; ++x) {
                        const auto pixel = XGetPixel(shot, x, y);
                        auto* out = image.pixel(x, y);
                        out[0] = (pixel >> 16) & 0xFF;
                        out[1] = (pixel >> 8) & 0xFF;
                        out[2] = pixel & 0xFF;
                    }
                XDestroyImage(shot);
                picture = std::move(image);
            }
        }
        if (name != nullptr) XFree(name);
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!picture && XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !picture; ++i) visit(children[i]);
            if (children != nullptr) XFree(children);
        }
    };
    visit(DefaultRootWindow(display));
    XCloseDisplay(display);
    return picture;
}

// Whether the picture holds light pixels (text) besides the page's dark ground.
bool shows_text(const render::Image& picture) {
    for (std::uint32_t y = 0; y < picture.height(); ++y)
        for (std::uint32_t x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y)[0] > 0xC0) return true;
    return false;
}

bool near(const std::uint8_t* pixel, int r, int g, int b) {
    return std::abs(pixel[0] - r) <= 6 && std::abs(pixel[1] - g) <= 6 && std::abs(pixel[2] - b) <= 6;
}

// Whether every screen cell of a deck picture is black (the gaps between them are grey).
bool dark(const render::Image& sheet) {
    for (std::uint32_t y = 0; y < sheet.height(); ++y)
        for (std::uint32_t x = 0; x < sheet.width(); ++x) {
            const auto* p = sheet.pixel(x, y);
            for (int c = 0; c < 3; ++c)
                if (p[c] != 0 && p[c] != 40) return false;
        }
    return true;
}

TEST(Program, ShowsItsWindowDrivesTwoSimulatedDecksAndLeavesThemDarkOnQuit) {
    TempDir home("corvanel-program");
    const fs::path folder = home / ".local/state/Corvanel/simulated";
    const DeckFiles akp{folder, "ajazz-akp153e-rev2-1", builtin("ajazz-akp153e-rev2")};
    const DeckFiles n3{folder, "mirabox-n3-v3-1", builtin("mirabox-n3-v3")};
    ASSERT_TRUE(akp.model && n3.model);

    std::string error;
    const auto bus = corvanel::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    Program program(home.path(), bus->address());
    ASSERT_TRUE(eventually([&] { return akp.picture() && n3.picture(); })) << "no deck pictures";

    // The editor window, painted on the page's dark ground, kept for people to look at.
    std::optional<render::Image> window;
    ASSERT_TRUE(eventually([&] {
        window = window_picture("Corvanel");
        return window && shows_text(*window);
    })) << "the editor window never showed its page";
    EXPECT_EQ(window->width(), 1320u);
    EXPECT_EQ(window->height(), 860u);
    EXPECT_TRUE(near(window->pixel(4, 4), 0x0F, 0x11, 0x15));
    fs::create_directories(CORVANEL_ARTEFACTS);
    const auto png = render::encode_png(*window);
    ASSERT_TRUE(png);
    std::ofstream(fs::path(CORVANEL_ARTEFACTS) / "editor-window.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

    // The starter profile's first page: its Text Editor key on its own colour.
    ASSERT_TRUE(eventually([&] { return akp.replay().shows() > 0; }));
    auto before = akp.replay();
    EXPECT_TRUE(before.violations().empty()) << before.violations().front();
    auto key0 = before.user_sees(*akp.model, 0);
    ASSERT_TRUE(key0);
    EXPECT_TRUE(near(key0->pixel(12, 12), 0x17, 0x30, 0x4D));
    // The picture file, written after each show, comes to show the same key in the first
    // cell of the grid.
    EXPECT_TRUE(eventually([&] {
        auto sheet = akp.picture();
        return sheet && near(sheet->pixel(8 + 12, 8 + 12), 0x17, 0x30, 0x4D);
    })) << "the picture file doesn't show the first page";

    // The page key ("More ›", position 16) moves the deck to the next page: position 0
    // becomes "‹ Back", without the Text Editor key's colour.
    EXPECT_EQ(ask_socket(akp.file(".sock"), "press 16\nrelease 16\n"), "ok\nok\n");
    ASSERT_TRUE(eventually([&] {
        auto now = akp.replay();
        auto seen = now.user_sees(*akp.model, 0);
        return seen && !near(seen->pixel(12, 12), 0x17, 0x30, 0x4D);
    })) << "the page didn't change";
    ASSERT_TRUE(eventually([&] {
        auto picture = akp.picture();
        return picture && !near(picture->pixel(8 + 12, 8 + 12), 0x17, 0x30, 0x4D);
    })) << "the picture file didn't follow";

    // Quitting: SIGTERM takes the menu's Quit path; both decks end cleared and dark, and
    // the program ends with 0.
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
    // Start-up in the empty home: its first log line, and the autostart entry that the
    // default setting asks for, starting this very program file with "--tray".
    const auto log = corvanel::testing::read_file(home / ".local/state/Corvanel/logs/corvanel.log");
    EXPECT_TRUE(log.substr(0, 45).ends_with("Z Corvanel 1.5.0 starting\n")) << log;
    EXPECT_EQ(corvanel::testing::read_file(home / ".config/autostart/corvanel.desktop"),
              platform::autostart_entry_text(fs::canonical(CORVANEL_PROGRAM)));
    EXPECT_NE(log.find("SIGTERM received\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Tray: quit\n"), std::string::npos) << log;
    for (const auto* deck : {&akp, &n3}) {
        auto last = deck->replay();
        EXPECT_TRUE(last.violations().empty()) << deck->name << ": " << last.violations().front();
        EXPECT_TRUE(last.screen().empty()) << deck->name;
        EXPECT_TRUE(last.screen_off()) << deck->name;
        EXPECT_EQ(last.last_command(), "HAN") << deck->name;
        // The picture file was written for that last state before the program ended.
        const auto picture = deck->picture();
        ASSERT_TRUE(picture) << deck->name;
        EXPECT_TRUE(dark(*picture)) << deck->name;
    }
}

}  // namespace
}  // namespace corvanel::devices::sim
