// The foreground-program watcher: which apps entries name a program, and what a tick does with
// the window in front on an in-memory desktop.
#include "app/foreground.h"

#include <gtest/gtest.h>

#include <thread>

#include "counting_clock.h"
#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

profiles::Profile profile(std::string name, std::string device, std::vector<std::string> apps) {
    profiles::Profile p;
    p.name = std::move(name);
    p.device = std::move(device);
    p.apps = std::move(apps);
    p.pages.emplace_back();
    return p;
}

TEST(ForegroundMatch, AnAppsEntryNamesTheProgramTrimmedLowerCasedAndWithoutExe) {
    struct Case {
        std::string entry;
        std::string program;
        bool names;
    };
    const Case cases[] = {
        {"Code", "code.exe", true},
        {"Code", "CODE.EXE", true},
        {"  NOTEPAD.EXE\t", "notepad.exe", true},
        {"notepad.exe.exe", "notepad.exe", true},
        {"Firefox-ESR", "firefox-esr", true},
        {"\u00A0gimp\u2003", "gimp", true},      // Unicode white space
        {"ÉDITEUR", "éditeur", true},            // Unicode lower case
        {"note", "notepad", false},
        {"notepad", "notepad.exe.bak", false},
        {"", "code", false},
        {"code .exe", "code", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " / " + c.program);
        const auto matched = match_app_profiles({profile("P", "m", {c.entry})}, c.program);
        EXPECT_EQ(matched.size(), c.names ? 1u : 0u);
    }
}

TEST(ForegroundMatch, TheLaterProfileOfAModelWinsAndEachModelGetsItsOwn) {
    const std::vector<profiles::Profile> list = {
        profile("Edit", "m1", {"gimp", "code"}), profile("None", "m1", {"vim"}), profile("Code 2", "m1", {"Code"}),
        profile("Other deck", "m2", {"code.exe"})};
    EXPECT_EQ(match_app_profiles(list, "code"), (Pairs{{"m1", "Edit"}, {"m1", "Code 2"}, {"m2", "Other deck"}}));
    EXPECT_EQ(front_match_for(list, "code"),
              (std::map<std::string, std::string>{{"m1", "Code 2"}, {"m2", "Other deck"}}));
    EXPECT_TRUE(front_match_for(list, "emacs").empty());
}

class CountingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    int changed = 0;
};

struct ForegroundFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
    std::shared_ptr<core::Shared> shared;
    std::shared_ptr<platform::FakeWindows> windows = std::make_shared<platform::FakeWindows>();
    std::shared_ptr<platform::FakeProcessControl> processes = std::make_shared<platform::FakeProcessControl>();
    ForegroundServices services{windows, processes, 99};

    ForegroundFixture() {
        core::MainBlock main;
        main.profile_list = {profile("Editing", "m1", {"code"}), profile("Drawing", "m1", {"gimp"})};
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(dir / "data"), core::SharedSignals{},
                                                std::move(main), outlet);
        log::set_log_clock(
            std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
        fs::create_directories(dir / "logs");
        log::set_log_folder(dir / "logs");
    }
    ~ForegroundFixture() override { log::set_log_clock(nullptr); }

    platform::WindowId in_front(std::string title, std::uint32_t pid, std::string program) {
        const auto id = windows->add(std::move(title), pid, {0, 0, 100, 100});
        windows->set_foreground(id);
        processes->set_image(pid, fs::path("/usr/bin") / program);
        return id;
    }
    std::string log() {
        return corvanel::testing::read_log(dir / "logs" / "corvanel.log");
    }
    std::map<std::string, std::string> front_choice() { return shared->lock()->front_choice; }
};

TEST_F(ForegroundFixture, AMatchThatChangesIsStoredLoggedAndRedrawnOnce) {
    base::Subscription decks = shared->redraw_signal().subscribe();
    in_front("main.cpp - Code", 10, "code");
    foreground_tick(*shared, services);
    foreground_tick(*shared, services);
    EXPECT_EQ(front_choice(), (std::map<std::string, std::string>{{"m1", "Editing"}}));
    EXPECT_TRUE(decks.take_change());
    EXPECT_EQ(outlet->changed, 1);

    // The user picks another profile while Code stays in front: the choice stands.
    shared->lock()->front_choice.clear();
    foreground_tick(*shared, services);
    EXPECT_TRUE(front_choice().empty());

    // Untitled windows and this program's own change nothing; no window in front neither.
    in_front("", 11, "gimp");
    foreground_tick(*shared, services);
    in_front("Corvanel", 99, "corvanel");
    foreground_tick(*shared, services);
    windows->set_foreground(std::nullopt);
    foreground_tick(*shared, services);
    // A window whose process can't be looked at is passed over too.
    windows->set_foreground(windows->add("Gone", 12, {0, 0, 1, 1}));
    foreground_tick(*shared, services);
    EXPECT_FALSE(decks.take_change());

    // Two programs no profile names: one change to the empty match, then nothing.
    in_front("Terminal", 20, "xterm");
    foreground_tick(*shared, services);
    in_front("Files", 21, "nautilus");
    foreground_tick(*shared, services);
    EXPECT_TRUE(front_choice().empty());
    EXPECT_EQ(log(),
              "2025-06-01 00:00:00Z code is in front\n"
              "2025-06-01 00:00:00Z xterm is in front\n");

    // Renaming the profile while its program is in front gives a new match.
    in_front("Image", 30, "gimp");
    foreground_tick(*shared, services);
    shared->lock()->profile_list[1].name = "Painting";
    foreground_tick(*shared, services);
    EXPECT_EQ(front_choice(), (std::map<std::string, std::string>{{"m1", "Painting"}}));
    EXPECT_EQ(outlet->changed, 4);

    // A program file name that isn't UTF-8 is logged with replacement characters.
    in_front("Odd", 40, "odd\xff");
    foreground_tick(*shared, services);
    EXPECT_TRUE(log().ends_with(" odd\xEF\xBF\xBD is in front\n")) << log();
}

// Waits (a few seconds at most) until `holds` gives true.
template <class F>
bool eventually(F holds) {
    for (int i = 0; i < 5000; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return holds();
}

TEST_F(ForegroundFixture, TheThreadLooksOnlyWhenTheWindowInFrontOrTheProfilesChange) {
    using Choice = std::map<std::string, std::string>;
    auto clock = std::make_shared<corvanel::testing::CountingClock>(std::make_shared<platform::ManualClock>());
    processes->set_image(10, "/usr/bin/code");
    processes->set_image(30, "/usr/bin/gimp");
    start_foreground_thread(shared, services, clock);
    clock->wait_for_sleep(1);
    ASSERT_EQ(windows->front_watches(), 1u);
    EXPECT_EQ(clock->waits_for_bell, 1);  // no clock ticks: waiting for news

    windows->add("main.cpp - Code", 10, {0, 0, 100, 100});
    EXPECT_TRUE(eventually([&] { return front_choice() == Choice{{"m1", "Editing"}}; }));

    // An untitled window in front changes nothing until it gets its title.
    const auto image = windows->add("", 30, {0, 0, 100, 100});
    windows->set_title(image, "Image");
    EXPECT_TRUE(eventually([&] { return front_choice() == Choice{{"m1", "Drawing"}}; }));

    // The profiles change while the program stays in front: looked at again.
    shared->lock()->profile_list[1].apps.clear();
    core::notify_changed(*shared);
    EXPECT_TRUE(eventually([&] { return front_choice().empty(); }));
    EXPECT_TRUE(eventually([&] { return log().ends_with("gimp is in front\n"); }));
}

}  // namespace
}  // namespace corvanel::app
