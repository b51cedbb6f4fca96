// The resident shell with a stand-in editor process: the editor starts when window "main"
// is first shown, the page's calls cross to the call handler and their replies back, events
// reach the editor, file dialogs are answered by it, and once hidden for a while it is told
// to quit. An editor that stops reading, keeps calling while hidden, ignores the quit, or
// can't start at all never holds the program up.
#include "platform/resident/resident_shell.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/window/editor_channel.h"
#include "resident_run.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testing::drain_posts;
using testing::run_until;

// The fake editor, misbehaving as `mode` says, for the shell made from `options`. What its
// editors saw is noted in a file of this test's own: tests run side by side.
struct Misbehaving : testing::RecordedShell {
    explicit Misbehaving(const char* mode) : RecordedShell(CORVANEL_FAKE_EDITOR) {
        ::setenv("CORVANEL_FAKE_EDITOR_MODE", mode, 1);
        ::setenv("CORVANEL_FAKE_EDITOR_NOTES", notes_file.c_str(), 1);
    }
    ~Misbehaving() {
        ::unsetenv("CORVANEL_FAKE_EDITOR_MODE");
        ::unsetenv("CORVANEL_FAKE_EDITOR_NOTES");
    }
    std::string seen() const { return read_text(notes_file); }
    // Whether the process `pid` is gone (ended and reaped).
    static bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    corvanel::testing::TempDir notes_dir{"corvanel-fake-editor"};
    std::filesystem::path notes_file = notes_dir / "seen";
};

TEST(ResidentShell, StartsTheEditorCarriesItsCallsAndEndsItOnceHiddenAndQuiet) {
    Misbehaving editor("");
    editor.options.release_after = 200ms;
    auto shell = make_resident_shell(editor.options);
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
    drain_posts();
    if (picking.joinable()) picking.join();

    EXPECT_EQ(code, 0) << "the editor didn't come and go";
    EXPECT_EQ(echoed, R"({"id":1,"ok":{"hi":1}})");
    EXPECT_EQ(closes, 1);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, std::optional<std::filesystem::path>("/tmp/chosen"));
    // The shell lets the editor go as it sends "quit"; the editor writes it down when it
    // reads it, which on a loaded machine can come after the loop has ended.
    auto seen = editor.seen();
    for (const auto limit = std::chrono::steady_clock::now() + 20s;
         seen.find("quit\n") == std::string::npos && std::chrono::steady_clock::now() < limit;
         seen = editor.seen())
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(seen.find("S\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("event changed\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("H\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("quit\n"), std::string::npos) << seen;
}

// An editor that reads nothing (stopped, hung): what the program sends it never waits, from
// the loop or from any other thread (past the cap it is refused), and once it has left its
// frames unread past the drain limit it is killed and counts as gone.
TEST(ResidentShell, AnEditorThatStopsReadingNeverHoldsTheProgramAndIsEnded) {
    struct Case {
        const char* name;
        std::chrono::milliseconds drain_limit;
        std::size_t cap;
    } cases[] = {{"drain limit", 300ms, 64u << 20}, {"small cap", 300ms, 256u << 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehaving editor("stall");
        editor.options.drain_limit = c.drain_limit;
        editor.options.queue_cap = c.cap;
        auto shell = make_resident_shell(editor.options);
        std::optional<int> pid;
        std::atomic<int> sent{0};
        std::thread other;
        const std::string payload = "\"" + std::string(1000, 'x') + "\"";
        (void)shell->post([&] {
            shell->show_main();
            pid = shell->editor_pid();
            // Far more than a socket holds, from the loop and from another thread at once.
            for (int i = 0; i < 2000; ++i) shell->emit("changed", payload);
            other = std::thread([&] {
                for (int i = 0; i < 2000; ++i) shell->emit("changed", payload);
                sent = 1;
            });
        });
        // Killed, and reaped by the shell once its end is seen.
        EXPECT_TRUE(run_until(*shell, [&] { return sent == 1 && !shell->editor_running() && Misbehaving::gone(*pid); }))
            << editor.log();
        if (other.joinable()) other.join();
        EXPECT_NE(editor.log().find("The editor window stopped answering and was ended"), std::string::npos)
            << editor.log();
        EXPECT_TRUE(editor.notices->told().empty());
    }
}

// An editor that announces a call longer than any the program takes is ended at the frame's
// length: none of its body is read or kept, no call is made of it, and the log says why.
TEST(ResidentShell, AnEditorThatSendsAFrameLongerThanAnyCallIsEndedUnread) {
    Misbehaving editor("flood");
    auto shell = make_resident_shell(editor.options);
    std::atomic<int> calls{0};
    shell->set_call_handler([&](ShellCall& call) {
        ++calls;
        call.reply->answer(ShellReply::json("null"));
        return true;
    });
    std::optional<int> pid;
    (void)shell->post([&] {
        shell->show_main();
        pid = shell->editor_pid();
    });
    EXPECT_TRUE(run_until(*shell, [&] { return pid && !shell->editor_running() && Misbehaving::gone(*pid); }))
        << editor.log();
    EXPECT_NE(editor.log().find("The editor window sent a message longer than Corvanel takes and was ended"),
              std::string::npos)
        << editor.log();
    EXPECT_EQ(calls, 0);
    // What it got to write before it was ended: what the socket's buffers held, not the call.
    const std::string seen = editor.seen();
    const auto last = seen.rfind("wrote ");
    const int written_mib = last == std::string::npos ? 0 : std::stoi(seen.substr(last + 6));
    EXPECT_LT(written_mib, 16) << seen;
}

// The cap holds what waits unsent, not one frame: a reading editor gets a reply longer than
// the cap whole when nothing waits before it, and one the cap can't take while much waits
// is answered with a sentence; either way the editor goes on.
TEST(ResidentShell, AReplyLargerThanTheCapReachesAReadingEditorOrIsRefusedWithASentence) {
    struct Case {
        const char* name;
        std::size_t cap;
        std::size_t events;  // 1 KiB events sent just before the reply
        std::size_t reply;
        bool may_refuse;
    } cases[] = {// The program's cap of 64 MiB and a reply of 65 MiB, at a sixteenth of the size.
                 {"reply longer than the cap", 4u << 20, 0, (65u << 20) / 16, false},
                 {"reply behind a full queue", 1u << 20, 8000, 2u << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehaving editor("");
        editor.options.queue_cap = c.cap;
        auto shell = make_resident_shell(editor.options);
        std::string echoed;
        const std::string event_payload = "\"" + std::string(1000, 'e') + "\"";
        shell->set_call_handler([&](ShellCall& call) {
            if (call.name == "hello") {
                for (std::size_t i = 0; i < c.events; ++i) shell->emit("changed", event_payload);
                call.reply->answer(ShellReply::json("\"" + std::string(c.reply, 'x') + "\""));
            } else if (call.name == "echo") {
                echoed = call.args_json.value_or("");
                call.reply->answer(ShellReply::json("null"));
            }
            return true;
        });
        bool shown = false;
        bool running = false;
        (void)shell->post([&] {
            shell->show_main();
            shown = true;
        });
        EXPECT_TRUE(run_until(*shell, [&] {
            running = shell->editor_running();
            return shown && (!echoed.empty() || !running);
        })) << editor.log();
        EXPECT_TRUE(running) << "the editor was ended: " << editor.log();
        EXPECT_EQ(editor.log().find("stopped answering"), std::string::npos) << editor.log();
        // The whole reply message, {"id":1,"ok":"xx…x"}, comes back as its length.
        const std::string whole = R"({"bytes":)" + std::to_string(c.reply + 16) + "}";
        const std::string refused = R"({"id":1,"err":"That answer is too large for the editor window to take now"})";
        if (c.may_refuse && echoed != whole) {
            EXPECT_EQ(echoed, refused);
        } else {
            EXPECT_EQ(echoed, whole);
        }
    }
}

// What steers the editor window (hide, a dialog) is never held back by the cap: behind a
// reply that fills the queue past it, each still reaches a reading editor.
TEST(ResidentShell, TheProgramsOwnFramesPassAFullQueue) {
    Misbehaving editor("");
    editor.options.queue_cap = 1u << 20;
    auto shell = make_resident_shell(editor.options);
    int closes = 0;
    std::optional<PickAnswer> picked;
    shell->set_close_requested([&] { ++closes; });
    shell->set_call_handler([&](ShellCall& call) {
        if (call.name == "hello") {
            // Longer than the cap and a socket's buffer: it waits, past the cap, as the rest comes.
            call.reply->answer(ShellReply::json("\"" + std::string(2u << 20, 'x') + "\""));
            shell->picker()->pick_later(PickDialog{}, [&](PickAnswer answer) { picked = std::move(answer); });
            shell->hide_main();
        } else if (call.reply) {
            call.reply->answer(ShellReply::json("null"));
        }
        return true;
    });
    (void)shell->post([&] { shell->show_main(); });
    EXPECT_TRUE(run_until(*shell, [&] { return (closes > 0 && picked) || !shell->editor_running(); }))
        << editor.log();
    EXPECT_EQ(closes, 1) << editor.log();
    ASSERT_TRUE(picked.has_value());
    ASSERT_TRUE(picked->has_value()) << picked->error();
    EXPECT_EQ(**picked, std::optional<std::filesystem::path>("/tmp/chosen"));
}

// A hidden page that keeps calling (live keys redrawn every few seconds) doesn't keep its
// editor: it is told to quit when the release time is up.
TEST(ResidentShell, CallsOfAHiddenPageDontHoldItsRelease) {
    Misbehaving editor("busy");
    editor.options.release_after = 1s;
    auto shell = make_resident_shell(editor.options);
    std::atomic<int> live_calls{0};
    shell->set_call_handler([&](ShellCall& call) {
        if (call.name == "live") ++live_calls;
        // Hidden once it is up and calling, however slowly it started: the release time
        // then runs while its hidden page calls.
        if (call.name == "hello") (void)shell->post([&] { shell->hide_main(); });
        call.reply->answer(ShellReply::json("null"));
        return true;
    });
    std::optional<int> pid;
    (void)shell->post([&] {
        shell->show_main();
        pid = shell->editor_pid();
    });
    bool running = true;
    EXPECT_TRUE(run_until(*shell, [&] {
        running = shell->editor_running();
        return live_calls > 0 && !running && Misbehaving::gone(*pid);
    })) << editor.log() << live_calls << " calls, running: " << running;
}

// While its page holds edits the program refused to save, the editor is told so (its window
// then asks before it closes) and is kept however long it is hidden; told the page holds
// none again, the hidden editor is ended in its time.
TEST(ResidentShell, AHiddenEditorIsKeptWhileItsPageHoldsEditsNotSaved) {
    Misbehaving editor("");
    editor.options.release_after = 100ms;
    auto shell = make_resident_shell(editor.options);
    shell->set_call_handler([&](ShellCall& call) {
        if (call.name == "hello") {
            shell->hold_unsaved_edits("The changes to Big aren't saved");
            shell->hide_main();
        }
        if (call.reply) call.reply->answer(ShellReply::json("null"));
        return true;
    });
    std::optional<int> pid;
    std::optional<std::chrono::steady_clock::time_point> hidden;
    bool kept = false;
    bool let_go = false;
    (void)shell->post([&] {
        shell->show_main();
        pid = shell->editor_pid();
    });
    EXPECT_TRUE(run_until(*shell, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!hidden && editor.seen().find("H\n") != std::string::npos) hidden = now;
        // Ten times its release time hidden, and still there.
        if (hidden && !let_go && now - *hidden > 1s) {
            kept = shell->editor_running() && !Misbehaving::gone(*pid);
            shell->hold_unsaved_edits("");
            let_go = true;
        }
        return let_go && !shell->editor_running() && Misbehaving::gone(*pid);
    })) << editor.log();
    EXPECT_TRUE(kept);
    const auto seen = editor.seen();
    EXPECT_NE(seen.find("unsaved The changes to Big aren't saved\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("unsaved \nQ\nquit\n"), std::string::npos) << seen;
}

// A quit asks the editor first while its page holds edits not saved: the window is shown
// with the question, and the quit goes ahead only on the editor's yes. Without such edits it
// goes ahead at once.
TEST(ResidentShell, AQuitWaitsForTheEditorsYesWhileItsPageHoldsEditsNotSaved) {
    Misbehaving editor("");
    auto shell = make_resident_shell(editor.options);
    int quits = 0;
    bool at_once = false;
    bool waited = false;
    bool asked = false;
    shell->set_call_handler([&](ShellCall& call) {
        // The editor says hello on every show, the question's too.
        if (call.name == "hello" && !std::exchange(asked, true)) {
            shell->quit_after_asking([&] { ++quits; });
            at_once = quits == 1;
            shell->hide_main();
            shell->hold_unsaved_edits("The changes to Big aren't saved");
            shell->quit_after_asking([&] { ++quits; });
            waited = quits == 1;
        }
        if (call.reply) call.reply->answer(ShellReply::json("null"));
        return true;
    });
    (void)shell->post([&] { shell->show_main(); });
    EXPECT_TRUE(run_until(*shell, [&] { return quits == 2; })) << editor.log();
    EXPECT_TRUE(at_once);
    EXPECT_TRUE(waited);
    // Shown ("S") before it is asked ("W").
    const auto seen = editor.seen();
    EXPECT_NE(seen.find("H\nU\nunsaved The changes to Big aren't saved\nS\nW\nask quit The changes to Big aren't saved\n"),
              std::string::npos)
        << seen;
}

// Once the hidden editor is told to quit, "show" starts a fresh one at once, even while the
// old one is still there; the old one, which takes no notice, is killed after the grace.
TEST(ResidentShell, ShowAfterQuitStartsAFreshEditorAndOneThatIgnoresQuitIsEnded) {
    Misbehaving editor("deaf");
    editor.options.release_after = 100ms;
    editor.options.quit_grace = 500ms;
    auto shell = make_resident_shell(editor.options);
    std::optional<int> first;
    std::optional<int> second;
    bool first_alive_at_show = false;
    bool shown_then = false;
    (void)shell->post([&] {
        shell->show_main();
        first = shell->editor_pid();
        shell->hide_main();
    });
    EXPECT_TRUE(run_until(*shell, [&] {
        if (!second && !shell->editor_running()) {
            // Told to quit; it takes no notice.
            first_alive_at_show = !Misbehaving::gone(*first);
            shell->show_main();
            second = shell->editor_pid();
        }
        shown_then = shell->main_visible();
        return second && Misbehaving::gone(*first);
    })) << editor.log();
    EXPECT_TRUE(first_alive_at_show);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(shown_then);
    EXPECT_NE(editor.log().find("The editor window didn't end when told to and was ended"), std::string::npos)
        << editor.log();
}

// An editor that can't start, or ends at once: one sentence for the user and the reason in
// the log.
TEST(ResidentShell, AnEditorThatCantStartIsToldToTheUser) {
    struct Case {
        const char* name;
        std::filesystem::path program;
        const char* mode;
        const char* logged;
    } cases[] = {
        {"missing", "/nonexistent/corvanel-editor", "", "Couldn't open the editor window: "},
        {"not a program", "/etc/hostname", "", "Couldn't open the editor window: "},
        {"ends at once", CORVANEL_FAKE_EDITOR, "exit", "Couldn't open the editor window: it ended at once (exit code 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehaving editor(c.mode);
        editor.options.editor_program = c.program;
        editor.options.quit_grace = 50ms;
        auto shell = make_resident_shell(editor.options);
        (void)shell->post([&] { shell->show_main(); });
        // Kept running past the grace: nothing of the ended editor is left to fire.
        std::optional<std::chrono::steady_clock::time_point> told_at;
        EXPECT_TRUE(run_until(*shell, [&] {
            if (!told_at && !editor.notices->told().empty() && !shell->editor_running())
                told_at = std::chrono::steady_clock::now();
            return told_at && std::chrono::steady_clock::now() - *told_at > 300ms;
        })) << editor.log();
        EXPECT_EQ(editor.notices->told(), std::vector<std::string>{"Corvanel couldn't open its editor window"});
        EXPECT_NE(editor.log().find(c.logged), std::string::npos) << editor.log();
        EXPECT_FALSE(shell->main_visible());
    }
}

// An editor that ends with its display, as one does when the X server goes away under it,
// didn't fail to open: the log says what happened, and the user is told once, whatever
// shows are asked for meanwhile, that the window comes back with the display, which it does
// once the display is there again. A window that was hidden then stays hidden.
TEST(ResidentShell, AWindowThatGoesWithItsDisplayComesBackWithIt) {
    const std::string ended = "The editor window ended with its display";
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    {
        SCOPED_TRACE("shown");
        Misbehaving editor("display");
        std::function<void()> display_back;
        editor.options.watch_display_back = [&](std::function<void()> call) { display_back = std::move(call); };
        auto shell = make_resident_shell(editor.options);
        ASSERT_TRUE(display_back);
        int step = 0;
        (void)shell->post([&] { shell->show_main(); });
        EXPECT_TRUE(run_until(*shell, [&] {
            const auto ends = count(editor.log(), ended);
            if (step == 0 && ends == 1 && !shell->editor_running()) {
                // Shown again while the display is still away.
                shell->show_main();
                step = 1;
            } else if (step == 1 && ends == 2 && !shell->editor_running()) {
                ::setenv("CORVANEL_FAKE_EDITOR_MODE", "", 1);
                display_back();
                step = 2;
            }
            return step == 2 && shell->editor_running() && shell->main_visible();
        })) << editor.log();
        EXPECT_EQ(editor.notices->told(),
                  std::vector<std::string>{
                      "Corvanel's editor window closed with the display and opens again when the display is back"});
        EXPECT_EQ(editor.log().find("Couldn't open"), std::string::npos) << editor.log();
    }
    {
        SCOPED_TRACE("hidden");
        Misbehaving editor("display-hidden");
        std::function<void()> display_back;
        editor.options.watch_display_back = [&](std::function<void()> call) { display_back = std::move(call); };
        auto shell = make_resident_shell(editor.options);
        int step = 0;
        std::chrono::steady_clock::time_point told_back;
        (void)shell->post([&] { shell->show_main(); });
        EXPECT_TRUE(run_until(*shell, [&] {
            if (step == 0 && shell->editor_running()) {
                shell->hide_main();
                step = 1;
            } else if (step == 1 && count(editor.log(), ended) == 1 && !shell->editor_running()) {
                display_back();
                told_back = std::chrono::steady_clock::now();
                step = 2;
            }
            return step == 2 && std::chrono::steady_clock::now() - told_back > 300ms;
        })) << editor.log();
        EXPECT_FALSE(shell->editor_running());
        EXPECT_FALSE(shell->main_visible());
        EXPECT_TRUE(editor.notices->told().empty());
        EXPECT_EQ(editor.log().find("Couldn't open"), std::string::npos) << editor.log();
    }
}

// The display goes away while the editor is still starting, before it can end with the
// exit code that says so (the toolkit ends it with one of its own): while the display is
// known to be away, an editor that ends in any way went with it, and comes back with it.
// Once the display is there, an editor that ends at once couldn't open again.
TEST(ResidentShell, AnEditorThatEndsWhileTheDisplayIsAwayWentWithIt) {
    const std::string ended = "The editor window ended with its display";
    Misbehaving editor("exit");
    bool away = true;
    std::function<void()> display_back;
    editor.options.display_lost = [&] { return away; };
    editor.options.watch_display_back = [&](std::function<void()> call) { display_back = std::move(call); };
    auto shell = make_resident_shell(editor.options);
    int step = 0;
    (void)shell->post([&] { shell->show_main(); });
    EXPECT_TRUE(run_until(*shell, [&] {
        if (step == 0 && editor.log().find(ended) != std::string::npos && !shell->editor_running()) {
            away = false;
            display_back();
            step = 1;
        }
        return step == 1 && editor.log().find("Couldn't open the editor window: it ended at once (exit code 3)") !=
                                std::string::npos;
    })) << editor.log();
    EXPECT_EQ(editor.log().find(ended), editor.log().rfind(ended)) << editor.log();
    EXPECT_EQ(editor.notices->told(),
              (std::vector<std::string>{
                  "Corvanel's editor window closed with the display and opens again when the display is back",
                  "Corvanel couldn't open its editor window"}));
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
    EditorChannel a(std::move(pair->first), EditorEnd::Editor);
    EditorChannel b(std::move(pair->second), EditorEnd::Resident);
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

    // The editor sends no call longer than the program takes.
    EXPECT_EQ(a.send(EditorFrame::Call, std::string(kMaxFrameFromEditor, 'x')),
              tl::unexpected(EditorChannel::Refused::TooLarge));

    // A frame of an unknown kind is refused, and so is the end of the other side.
    const char junk[] = {2, 0, 0, 0, 'Z', 'z'};
    ASSERT_EQ(::write(a.fd(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    EXPECT_FALSE(b.receive_blocking());
}

// A queued end takes a frame longer than its cap when nothing waits, refuses one that
// would take what waits past the cap and goes on; the stand-in for a refused frame passes.
TEST(EditorChannel, TheCapHoldsWhatWaitsNotOneFrame) {
    auto pair = editor_socket_pair();
    ASSERT_TRUE(pair) << pair.error();
    (void)::fcntl(pair->first.get(), F_SETFL, ::fcntl(pair->first.get(), F_GETFL) | O_NONBLOCK);
    constexpr std::size_t kCap = 1u << 20;
    EditorChannel a(std::move(pair->first), EditorEnd::Resident, kCap);
    EditorChannel b(std::move(pair->second), EditorEnd::Editor);
    const std::string big(2 * kCap, 'x');  // more than the cap and than a socket buffer
    EXPECT_TRUE(a.send(EditorFrame::Reply, big));
    EXPECT_GT(a.queued(), 0u);
    auto refused = a.send(EditorFrame::Reply, "more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EditorChannel::Refused::TooLarge);
    EXPECT_FALSE(a.overflowed());
    EXPECT_TRUE(a.send(EditorFrame::Reply, "instead", EditorChannel::Room::PastCap));

    std::thread reader([&] {
        for (const std::string_view want : {std::string_view(big), std::string_view("instead")}) {
            auto got = b.receive_blocking();
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->body == want) << got->body.size();
        }
    });
    pollfd entry{a.fd(), POLLOUT, 0};
    while (!a.flush()) (void)::poll(&entry, 1, 1000);
    reader.join();
    EXPECT_TRUE(a.send(EditorFrame::Reply, big));  // the queue emptied: the big frame goes again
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
