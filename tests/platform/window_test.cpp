// The editor bridge's message forms, the headless shell's loop and the packed page.
#include <gtest/gtest.h>

#include <thread>

#include "programs/editor/ui/window_assets.h"
#include "platform/window/window_bridge.h"
#include "platform/window/window_headless.h"

namespace corvanel::platform {
namespace {

// The id and arguments are kept as JSON text, not as typed values. The arguments are written again
// in compact form, so the spaces in {"a": [1, "x"]} are gone from args_json.
TEST(BridgeMessages, ReadsCallsAndRefusesWhatIsNotOne) {
    auto call = read_bridge_call(R"({"id": 7, "cmd": "overview", "args": {"a": [1, "x"]}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id_json, "7");
    EXPECT_EQ(call->name, "overview");
    EXPECT_EQ(call->args_json, R"({"a":[1,"x"]})");
    // A call without arguments is still a call: args_json is then nullopt rather than "null".
    // Member order doesn't matter, and the id may be any number, even 1.5.
    EXPECT_EQ(read_bridge_call(R"({"cmd":"x","id":1.5})")->args_json, std::nullopt);

    // Each text breaks one rule: it must be a JSON object with nothing after it, holding a number
    // as id and a string as cmd.
    for (const char* bad : {"", "[]", "not json", R"({"cmd":"x"})", R"({"id":1})", R"({"id":"1","cmd":"x"})",
                            R"({"id":1,"cmd":5})", R"({"id":1,"cmd":"x"} trailing)"})
        EXPECT_FALSE(read_bridge_call(bad)) << bad;
}

TEST(BridgeMessages, RepliesAndEvents) {
    EXPECT_EQ(bridge_reply_text("3", ShellReply::json(R"({"a":1})")), R"({"id":3,"ok":{"a":1}})");
    // An empty body has to become null, since an "ok" with nothing after it wouldn't be JSON.
    EXPECT_EQ(bridge_reply_text("3", ShellReply::json("")), R"({"id":3,"ok":null})");
    // The argument holds real quotes and a real line break; the expected text is a raw string, so
    // its backslashes are the JSON escapes.
    EXPECT_EQ(bridge_reply_text("4", ShellReply::error("Can't \"x\"\n")), R"({"id":4,"err":"Can't \"x\"\n"})");
    // Base64 with each padding length.
    EXPECT_EQ(bridge_reply_text("5", ShellReply::bytes("\x89PNG")), R"({"id":5,"png":"iVBORw=="})");
    // Three bytes fill one group of four characters, so no padding follows. The four bytes above
    // leave one over and end in "==", and the two below end in a single "=".
    EXPECT_EQ(bridge_reply_text("5", ShellReply::bytes("PNG")), R"({"id":5,"png":"UE5H"})");
    EXPECT_EQ(bridge_reply_text("5", ShellReply::bytes("PN")), R"({"id":5,"png":"UE4="})");
    // A picture lacking a layer for now says so.
    EXPECT_EQ(bridge_reply_text("6", ShellReply::bytes("PN", true)), R"({"id":6,"png":"UE4=","forNow":true})");
    // The payload goes in as JSON text, so "null" arrives as the value null and not as a string.
    EXPECT_EQ(bridge_event_text("changed", "null"), R"({"event":"changed","payload":null})");
    EXPECT_EQ(bridge_event_text("deck-press", R"({"key":3})"), R"({"event":"deck-press","payload":{"key":3}})");
}

TEST(BridgeMessages, EveryCallGetsExactlyOneReply) {
    std::vector<std::string> replies;
    auto deliver = [&](std::string r) { replies.push_back(std::move(r)); };
    // Declared outside the handler so that a reply handle can outlive the dispatch that made it.
    std::unique_ptr<ShellReplyHandle> kept;
    ShellCallHandler handler = [&](ShellCall& call) {
        if (call.name == "echo") {
            call.reply->answer(ShellReply::json(call.args_json.value_or("null")));
            call.reply->answer(ShellReply::json("\"twice\""));  // only the first counts
        } else if (call.name == "drop") {
            // Destroying a handle that has not answered sends the error reply itself, so the page
            // isn't left waiting.
            call.reply.reset();
        } else if (call.name == "later") {
            // Moving the handle out postpones the answer; the dispatch must not take the emptied
            // call.reply for a dropped one.
            kept = std::move(call.reply);
        } else {
            // False means the command is unknown, and the dispatch then answers with "not found".
            // An empty handler, as for id 4, gives the same reply.
            return false;
        }
        return true;
    };
    dispatch_bridge_message(handler, R"({"id":1,"cmd":"echo","args":{"n":2}})", deliver);
    dispatch_bridge_message(handler, R"({"id":2,"cmd":"drop"})", deliver);
    dispatch_bridge_message(handler, R"({"id":3,"cmd":"nope"})", deliver);
    dispatch_bridge_message(nullptr, R"({"id":4,"cmd":"echo"})", deliver);
    // Without an id the reply can't be matched to a call, so it carries null as its id.
    dispatch_bridge_message(handler, R"({"cmd":"echo"})", deliver);
    dispatch_bridge_message(handler, R"({"id":6,"cmd":"later"})", deliver);
    // Joined at once, so the push into the unguarded vector is over before this thread reads it.
    std::thread([&] { kept->answer(ShellReply::json("true")); }).join();
    // Destroying a handle that has answered must add nothing: id 6 appears once in the list below.
    kept.reset();
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"({"id":1,"ok":{"n":2}})",
                           R"({"id":2,"err":"The program ended the command without an answer"})",
                           R"({"id":3,"err":"Command nope not found"})",
                           R"({"id":4,"err":"Command echo not found"})",
                           R"({"id":null,"err":"The editor sent a message the program can't read"})",
                           R"({"id":6,"ok":true})",
                       }));
}

TEST(BridgeMessages, OnlyTheProgramsOwnPage) {
    for (const char* own : {"corvanel://app/", "corvanel://app/index.html", "corvanel://app/assets/x.js"})
        EXPECT_TRUE(is_own_page_uri(own)) << own;
    for (const char* other : {"corvanel://app", "corvanel://apps/", "corvanel://evil/app/", "http://corvanel://app/",
                              "https://example.org/", "file:///etc/passwd", "CORVANEL://app/", ""})
        EXPECT_FALSE(is_own_page_uri(other)) << other;
}

TEST(HeadlessShell, RunsPostedTasksInOrderUntilQuit) {
    HeadlessShell shell;
    std::vector<int> ran;
    // Tasks posted before run() starts are queued, not refused. The other thread starts after
    // these three posts, so its task comes last, and its quit(7) sets what run() returns.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.post([&ran, i] { ran.push_back(i); }));
    std::thread other([&] {
        shell.post([&] {
            ran.push_back(3);
            EXPECT_TRUE(shell.on_loop_thread());
            shell.quit(7);
        });
    });
    EXPECT_EQ(shell.run(), 7);
    other.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(shell.post([] {})) << "refused once the loop has ended";

    // No handler is set here, so the call gets the "not found" reply once run_pending() has worked
    // through the queue.
    HeadlessShell page;
    page.page_call(R"({"id":1,"cmd":"x"})");
    page.set_page_loaded(false);
    page.emit("changed", "null");
    page.set_page_loaded(true);
    page.emit("changed", "null");
    page.run_pending();
    EXPECT_EQ(page.replies(), (std::vector<std::string>{R"({"id":1,"err":"Command x not found"})"}));
    EXPECT_EQ(page.events().size(), 1u) << "dropped while no page is loaded";
}

TEST(PackedPage, ServesTheEditorPageWithItsKinds) {
    const auto index = editor_asset("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->content_type, "text/html");
    EXPECT_NE(index->bytes.find(R"(<div id="root">)"), std::string::npos);
    EXPECT_EQ(editor_asset("/index.html")->bytes, index->bytes);
    // Every script of the page is a file of its own, served with its kind.
    std::size_t scripts = 0;
    // Searching again from at + 1 steps past the tag just found; otherwise the loop would never
    // end.
    for (auto at = index->bytes.find("<script"); at != std::string::npos; at = index->bytes.find("<script", at + 1)) {
        const auto tag = index->bytes.substr(at, index->bytes.find('>', at) - at);
        const auto src = tag.find("src=\"");
        ASSERT_NE(src, std::string::npos) << "no inline script: " << tag;
        // The 5 is the length of src=". In <script src="/a.js" the attribute is at 8, the path
        // starts at 13 and the closing quote is at 18, so 18 - 8 - 5 = 5 characters are taken.
        const auto path = tag.substr(src + 5, tag.find('"', src + 5) - src - 5);
        const auto script = editor_asset(path);
        ASSERT_TRUE(script) << path;
        EXPECT_EQ(script->content_type, "text/javascript") << path;
        ++scripts;
    }
    // Also keeps the loop from passing without having found a script.
    EXPECT_EQ(scripts, 1u);
    // The rest of the sheet's name is read from the page up to the closing quote, so the test
    // doesn't depend on it.
    const auto sheet_at = index->bytes.find("/assets/style-");
    ASSERT_NE(sheet_at, std::string::npos);
    const auto sheet = index->bytes.substr(sheet_at, index->bytes.find('"', sheet_at) - sheet_at);
    EXPECT_EQ(editor_asset(sheet)->content_type, "text/css") << sheet;
    // Paths match exactly: the leading slash is required, and neither ".." nor a doubled slash is
    // resolved.
    for (const char* missing : {"/nope.js", "index.html", "/../index.html", "//index.html", ""})
        EXPECT_FALSE(editor_asset(missing)) << missing;
    // With no script-src, scripts fall under default-src 'self', which refuses inline ones; only
    // styles may be inline.
    EXPECT_EQ(editor_content_security_policy(),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'");
}

}  // namespace
}  // namespace corvanel::platform
