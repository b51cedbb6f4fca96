// The real window shell on a headless X server: hiding the window makes its page hidden
// (document.visibilityState, with a visibilitychange event) and showing it makes the page
// visible again. The editor page stops its timers on that event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/window_gtk.h"
#include "platform/window/window_shell.h"
#include "shell_run.h"
#include "xvfb.h"

namespace corvanel::platform {
namespace {

[[maybe_unused]] const auto* const kXvfb = corvanel::testing::use_xvfb();

TEST(GtkWindowShell, AHiddenWindowsPageIsHidden) {
    std::string error;
    const auto bus = testing::shell_session_bus(error);
    ASSERT_TRUE(bus) << error;

    auto calls = std::make_shared<ShellCallHandler>();
    auto made = make_gtk_window_shell(testing::packed_page_options(calls));
    ASSERT_TRUE(made) << made.error();
    auto shell = *made;

    std::vector<std::string> seen;  // each call and the state it reported
    *calls = [&](ShellCall& call) {
        seen.push_back(call.name + " " + call.args_json.value_or(""));
        call.reply->answer(ShellReply::json("null"));
        const bool hidden = call.args_json && call.args_json->find("\"hidden\"") != std::string::npos;
        if (call.name == "loaded") {
            shell->post([&] { shell->hide_main(); });
        } else if (hidden) {
            shell->post([&] { shell->show_main(); });
        } else {
            shell->quit(0);
        }
        return true;
    };

    shell->show_main();
    const int code = testing::run_within(*shell, std::chrono::seconds(60));
    EXPECT_EQ(code, 0) << "the page didn't report back";
    EXPECT_EQ(seen, (std::vector<std::string>{R"(loaded {"state":"visible"})", R"(visibility {"state":"hidden"})",
                                              R"(visibility {"state":"visible"})"}));
}

}  // namespace
}  // namespace corvanel::platform
