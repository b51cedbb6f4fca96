// The resident shell with a stand-in editor process: the editor starts when window "main"
// is first shown, the page's calls cross to the call handler and their replies back, events
// reach the editor, file dialogs are answered by it, and once hidden and quiet it is ended.
#include "platform/resident_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/editor_channel.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ResidentShell, StartsTheEditorCarriesItsCallsAndEndsItOnceHiddenAndQuiet) {
    const std::filesystem::path seen_file = std::string(CORVANEL_FAKE_EDITOR) + ".seen";
    std::filesystem::remove(seen_file);
    ResidentShellOptions options;
    options.editor_program = CORVANEL_FAKE_EDITOR;
    options.release_after = 200ms;
    options.quiet_before_release = 100ms;
    auto shell = make_resident_shell(options);
    EXPECT_FALSE(shell->editor_running());
    EXPECT_FALSE(shell->main_visible());

    std::string echoed;
    int closes = 0;
    std::thread picking;
    std::optional<PickDialog> asked;
    tl::expected<std::optional<std::filesystem::path>, std::string> picked = tl::unexpected(std::string("not yet"));
    auto picker = shell->picker();
    shell->set_close_requested([&] { ++closes; });
    shell->set_call_handler([&](ShellCall& call) {
        if (call.name == "hello") {
            EXPECT_EQ(call.args_json.value_or(""), R"({"n":1})");
            EXPECT_TRUE(shell->main_visible());
            // A dialog, asked for from a worker thread as commands do.
            picking = std::thread([&, picker] { picked = picker->pick(PickDialog{false, "Choose", {}, {"png"}}); });
            // Answered from another thread, as command results are.
            std::thread([reply = std::move(call.reply)] { reply->answer(ShellReply::json(R"({"hi":1})")); }).detach();
            return true;
        }
        if (call.name == "echo") {
            echoed = call.args_json.value_or("");
            call.reply->answer(ShellReply::json("null"));
            shell->emit("changed", "null");
            shell->hide_main();
            return true;
        }
        return false;
    });
    // Ends the loop once the editor has come and gone again, or after a limit.
    std::atomic<bool> stop{false};
    std::atomic<bool> came{false};
    std::thread watch([&] {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!stop && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(20ms);
            (void)shell->post([&] {
                if (shell->editor_running()) came = true;
                if (came && !shell->editor_running()) shell->quit(0);
            });
        }
        shell->quit(1);
    });
    (void)shell->post([&] { shell->show_main(); });
    const int code = shell->run();
    stop = true;
    watch.join();
    if (picking.joinable()) picking.join();

    EXPECT_EQ(code, 0) << "the editor didn't come and go";
    EXPECT_EQ(echoed, R"({"id":1,"ok":{"hi":1}})");
    EXPECT_EQ(closes, 1);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, std::optional<std::filesystem::path>("/tmp/chosen"));
    const auto seen = read_text(seen_file);
    EXPECT_NE(seen.find("S\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("event changed\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("H\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("quit\n"), std::string::npos) << seen;
}

TEST(ResidentShell, ADialogWithoutAnEditorIsRefusedWithASentence) {
    ResidentShellOptions options;
    options.editor_program = "/nonexistent/corvanel-editor";
    auto shell = make_resident_shell(options);
    auto answer = shell->picker()->pick(PickDialog{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The editor window isn't open");
}

TEST(EditorChannel, FramesCrossWholeInPiecesAndBadOnesEndTheChannel) {
    auto pair = editor_socket_pair();
    ASSERT_TRUE(pair) << pair.error();
    EditorChannel a(std::move(pair->first));
    EditorChannel b(std::move(pair->second));
    const std::string big(3 << 20, 'x');  // larger than a socket buffer: sent from a thread
    std::thread sender([&] {
        EXPECT_TRUE(a.send(EditorFrame::Call, token_body(7, big)));
        EXPECT_TRUE(a.send(EditorFrame::Closed));
    });
    auto first = b.receive_blocking();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, EditorFrame::Call);
    auto split = split_token_body(first->body);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, 7u);
    EXPECT_EQ(split->second, big);
    auto second = b.receive_blocking();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, EditorFrame::Closed);
    EXPECT_EQ(second->body, "");
    sender.join();

    // A frame of an unknown kind is refused, and so is the end of the other side.
    const char junk[] = {2, 0, 0, 0, 'Z', 'z'};
    ASSERT_EQ(::write(a.fd(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    EXPECT_FALSE(b.receive_blocking());
}

TEST(EditorChannel, FileDialogsAndTheirAnswersCrossUnchanged) {
    const PickDialog dialogs[] = {
        {},
        {.folder = true, .title = "Choose a folder", .filter_name = std::nullopt, .extensions = {}},
        {.folder = false, .title = "Pick a \"picture\"\n", .filter_name = "Pictures", .extensions = {"png", "jpg", "ünï"}},
    };
    for (const auto& dialog : dialogs) EXPECT_EQ(read_pick_dialog(pick_dialog_text(dialog)), dialog);

    const PickAnswer answers[] = {
        std::optional<std::filesystem::path>{},
        std::optional<std::filesystem::path>("/home/u/My \"pictures\"/ü.png"),
        tl::unexpected(std::string("The file dialog couldn't open")),
    };
    for (const auto& answer : answers) EXPECT_EQ(read_pick_answer(pick_answer_text(answer)), answer);

    for (const std::string_view bad : {"", "[]", "{\"path\":3}", "{\"other\":\"x\"}"})
        EXPECT_EQ(read_pick_answer(bad), PickAnswer(tl::unexpected(std::string("The editor window gave an answer the program can't read"))))
            << bad;
    EXPECT_EQ(read_pick_dialog("not json"), PickDialog{});
}

}  // namespace
}  // namespace corvanel::platform
