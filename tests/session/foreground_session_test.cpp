// The foreground-program watcher on a real X server: the window in front through
// _NET_ACTIVE_WINDOW, its process through _NET_WM_PID, the program file through /proc.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/foreground.h"
#include "log/log.h"
#include "platform/process/process_control.h"
#include "platform/desktop/windows.h"
#include "temp_dir.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
// clang-format off
#include "x11_probe.h"
// clang-format on

namespace corvanel::testing {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const auto* const kXvfb = use_xvfb({"1280x800x24", true});

class QuietOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

TEST(ForegroundSession, TheProgramOwningTheWindowInFrontBringsUpItsProfile) {
    ProbeWindow probe("Foreground probe");
    ASSERT_TRUE(probe.ok());
    auto windows = platform::make_x11_windows();
    const auto id = static_cast<platform::WindowId>(probe.window());
    ASSERT_TRUE(bring_to_front(*windows, id));
    const auto entry = windows->describe(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(entry->title, "Foreground probe");

    // This test's own program file stands for a program some profile names.
    const auto self = fs::read_symlink("/proc/self/exe").filename().string();
    TempDir dir;
    core::MainBlock main;
    profiles::Profile profile;
    profile.name = "Probe";
    profile.device = "m";
    profile.apps = {" " + self + ".EXE "};
    main.profile_list.push_back(profile);
    core::Shared shared(core::SharedPaths::in(dir / "data"), core::SharedSignals{}, std::move(main),
                        std::make_shared<QuietOutlet>());
    auto processes = platform::make_linux_process_control();

    // As the program's own window it changes nothing.
    app::foreground_tick(shared, {windows, processes, static_cast<std::uint32_t>(::getpid())});
    EXPECT_TRUE(shared.lock()->front_choice.empty());
    app::foreground_tick(shared, {windows, processes, 0});
    EXPECT_EQ(shared.lock()->front_choice, (std::map<std::string, std::string>{{"m", "Probe"}}));
}

}  // namespace
}  // namespace corvanel::testing
