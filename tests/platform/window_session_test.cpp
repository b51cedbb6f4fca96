// The real window shell on a headless X server: the page comes from the program's own
// scheme with its content-security policy, calls and events cross the bridge, and the
// page can neither navigate away nor open a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "dbus.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/gtk/window_gtk.h"
#include "programs/editor/ui/window_assets.h"
#include "platform/window/window_shell.h"
#include "shell_run.h"
#include "xvfb.h"

namespace corvanel::platform {
namespace {

[[maybe_unused]] const auto* const kXvfb = corvanel::testing::use_xvfb();

std::string member(const std::string& object_json, std::string_view name) {
    auto value = json::parse(object_json);
    if (!value || !value->is_object()) return "(not an object)";
    for (const auto& m : value->as_object())
        if (m.name == name) return json::to_compact(m.value);
    return "(absent)";
}

TEST(GtkWindowShell, ServesBridgesAndKeepsThePageHome) {
    std::string error;
    const auto bus = testing::shell_session_bus(error);
    ASSERT_TRUE(bus) << error;

    auto calls = std::make_shared<ShellCallHandler>();
    auto made = make_gtk_window_shell(testing::packed_page_options(calls));
    ASSERT_TRUE(made) << made.error();
    auto shell = *made;

    std::map<std::string, std::string> seen;  // command -> its arguments
    *calls = [&](ShellCall& call) {
        if (call.name == "no-such-command") return false;
        seen[call.name] = call.args_json.value_or("");
        if (call.name == "hello" || call.name == "plain") call.reply->answer(ShellReply::json(R"({"hi":1})"));
        if (call.name == "replies") shell->emit("changed", "null");
        if (call.name == "after") shell->quit(0);
        return true;
    };

    shell->show_main();
    EXPECT_TRUE(shell->main_visible());
    const int code = testing::run_within(*shell, std::chrono::seconds(60));
    ASSERT_EQ(code, 0) << "the page didn't report back";

    EXPECT_EQ(member(seen["hello"], "href"), R"("corvanel://app/index.html")");
    const auto& replies = seen["replies"];
    // Replies reach the page as JSON text it reads.
    EXPECT_EQ(member(member(replies, "hello"), "id"), "1");
    EXPECT_EQ(member(member(replies, "hello"), "ok"), R"({"hi":1})");
    EXPECT_EQ(member(member(replies, "unknown"), "id"), "2");
    EXPECT_EQ(member(member(replies, "unknown"), "err"), R"("Command no-such-command not found")");
    EXPECT_EQ(member(member(replies, "plain"), "id"), "99") << "a message posted as an object";
    EXPECT_EQ(member(member(replies, "plain"), "ok"), R"({"hi":1})");
    EXPECT_EQ(member(replies, "inlineRan"), "false") << "the policy keeps inline script out";
    EXPECT_EQ(seen["event-seen"], R"({"event":"changed","payload":null})");
    const auto& after = seen["after"];
    EXPECT_EQ(member(after, "href"), R"("corvanel://app/index.html")") << "navigation away is refused";
    EXPECT_EQ(member(after, "popup"), "true") << "no window opens";
    EXPECT_EQ(member(after, "ownPopup"), "true") << "no window opens";
}

}  // namespace
}  // namespace corvanel::platform
