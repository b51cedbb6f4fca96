// The editor program itself, started by the resident shell on an X server of the test's own:
// when the X server goes away under its open window, or isn't there when it starts, it ends
// with the exit code that says so, and the resident takes that for a window that comes back
// with the display, never for one that couldn't open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbus.h"
#include "platform/resident/resident_shell.h"
#include "resident_run.h"
#include "xvfb.h"

namespace corvanel::platform {
namespace {

// The editor under the sanitizers, beside the rest of the suite, may take long to start.
constexpr std::chrono::seconds kPatience{90};

constexpr std::string_view kBack =
    "Corvanel's editor window closed with the display and opens again when the display is back";

TEST(EditorDisplay, TheWindowGoesWithItsDisplayAndIsntTakenForOneThatCouldntOpen) {
    std::string error;
    auto bus = corvanel::testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const std::string ended = "The editor window ended with its display";
    {
        SCOPED_TRACE("the X server ends under the open window");
        auto server = corvanel::testing::PrivateXServer::start(error);
        ASSERT_TRUE(server) << error;
        ::setenv("DISPLAY", server->display().c_str(), 1);
        testing::RecordedShell world(CORVANEL_EDITOR);
        auto shell = make_resident_shell(world.options);
        // The page's first call says the window is up, with its page loaded.
        bool loaded = false;
        shell->set_call_handler([&](ShellCall& call) {
            loaded = true;
            call.reply->answer(ShellReply::error("Not in this test"));
            return true;
        });
        bool ended_server = false;
        (void)shell->post([&] { shell->show_main(); });
        const bool held = testing::run_until(
            *shell,
            [&] {
                if (loaded && !ended_server) {
                    server->end();
                    ended_server = true;
                }
                return ended_server && !shell->editor_running() && world.log().find(ended) != std::string::npos;
            },
            kPatience);
        EXPECT_TRUE(held) << world.log();
        EXPECT_EQ(world.notices->told(), std::vector<std::string>{std::string(kBack)});
        EXPECT_EQ(world.log().find("Couldn't open"), std::string::npos) << world.log();
    }
    {
        SCOPED_TRACE("no X server at the start");
        auto server = corvanel::testing::PrivateXServer::start(error);
        ASSERT_TRUE(server) << error;
        ::setenv("DISPLAY", server->display().c_str(), 1);
        server->end();
        testing::RecordedShell world(CORVANEL_EDITOR);
        auto shell = make_resident_shell(world.options);
        (void)shell->post([&] { shell->show_main(); });
        const bool held = testing::run_until(
            *shell, [&] { return !shell->editor_running() && world.log().find(ended) != std::string::npos; },
            kPatience);
        EXPECT_TRUE(held) << world.log();
        EXPECT_EQ(world.notices->told(), std::vector<std::string>{std::string(kBack)});
        EXPECT_EQ(world.log().find("Couldn't open"), std::string::npos) << world.log();
    }
}

}  // namespace
}  // namespace corvanel::platform
