// The real window shell on a headless X server: the page comes from the program's own
// scheme with its content-security policy, calls and events cross the bridge, and the
// page can neither navigate away, nor load again, nor open a window. The engine's menu
// offers only cut, copy and paste, in a text field; a close asks first while the page holds
// edits not saved.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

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

// The real shell over the packed probe page, on a private session bus; the page's calls go
// to `*calls`.
class GtkWindowShell : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = testing::shell_session_bus(error);
        ASSERT_TRUE(bus_) << error;
        auto made = make_gtk_window_shell(testing::packed_page_options(calls));
        ASSERT_TRUE(made) << made.error();
        shell = *made;
    }

    std::unique_ptr<corvanel::testing::PrivateBus> bus_;
    std::shared_ptr<ShellCallHandler> calls = std::make_shared<ShellCallHandler>();
    std::shared_ptr<WindowShell> shell;
};

TEST_F(GtkWindowShell, ServesBridgesAndKeepsThePageHome) {
    std::map<std::string, std::string> seen;  // command -> its arguments
    int loads = 0;
    *calls = [&](ShellCall& call) {
        if (call.name == "no-such-command") return false;
        if (call.name == "hello") ++loads;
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
    EXPECT_EQ(loads, 1) << "the page was loaded again";
    EXPECT_EQ(member(after, "popup"), "true") << "no window opens";
    EXPECT_EQ(member(after, "ownPopup"), "true") << "no window opens";
}

// Runs `task` on the shell's loop and gives its result; from another thread only. A loop that
// has ended (the test's limit passed) gives what T is made as.
template <typename T>
T on_loop(WindowShell& shell, std::function<T()> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if (!shell.post([done, task = std::move(task)] { done->set_value(task()); })) return T{};
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return T{};
    return result.get();
}

GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && !GTK_IS_DIALOG(window)) found = window;
    }
    g_list_free(windows);
    return found;
}

GtkMessageDialog* shown_question() {
    GtkMessageDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_MESSAGE_DIALOG(it->data);
    }
    g_list_free(windows);
    return found;
}

// The items of the menus on show, their labels without mnemonics.
std::vector<std::string> shown_menu_items() {
    std::vector<std::string> items;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(window));
        if (menu == nullptr || !GTK_IS_MENU(menu)) continue;
        GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* e = entries; e != nullptr; e = e->next) {
            if (!GTK_IS_MENU_ITEM(e->data) || GTK_IS_SEPARATOR_MENU_ITEM(e->data) || !gtk_widget_get_visible(GTK_WIDGET(e->data)))
                continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(e->data));
            std::string text = label != nullptr ? label : "";
            std::erase(text, '_');
            items.push_back(text);
        }
        g_list_free(entries);
    }
    g_list_free(windows);
    return items;
}

void close_menus() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP) continue;
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(window));
        if (menu != nullptr && GTK_IS_MENU(menu)) gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
    }
    g_list_free(windows);
}

// A right click at (x, y) of the window's page, as the user gives it.
void right_click(WindowShell& shell, int x, int y) {
    const auto [left, top] = on_loop<std::pair<int, int>>(shell, [] {
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_window())), &ox, &oy);
        return std::pair{ox, oy};
    });
    const auto run = corvanel::testing::run_program(
        {"xdotool", "mousemove", std::to_string(left + x), std::to_string(top + y), "click", "3"});
    ASSERT_EQ(run.exit_code, 0);
}

// The menus on show as soon as there are some, or none once `limit` has passed.
std::vector<std::string> menu_after_click(WindowShell& shell, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto items = on_loop<std::vector<std::string>>(shell, shown_menu_items);
        if (!items.empty() || std::chrono::steady_clock::now() > end) return items;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(GtkWindowShell, TheEnginesMenuOffersCutCopyAndPasteInAFieldAndNothingElsewhere) {
    std::promise<void> settled;
    std::atomic<bool> was_settled{false};
    *calls = [&](ShellCall& call) {
        if (call.name == "after" && !was_settled.exchange(true)) settled.set_value();
        if (call.reply) call.reply->answer(ShellReply::json("null"));
        return true;
    };
    std::vector<std::string> in_field;
    std::vector<std::string> elsewhere;
    std::thread user([&] {
        settled.get_future().wait();
        // In the text field first: how long its menu takes is how long one elsewhere is waited for.
        const auto clicked = std::chrono::steady_clock::now();
        right_click(*shell, 20, 20);
        in_field = menu_after_click(*shell, std::chrono::seconds(20));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
        on_loop<bool>(*shell, [] {
            close_menus();
            return true;
        });
        right_click(*shell, 600, 400);
        elsewhere = menu_after_click(*shell, 3 * took + std::chrono::seconds(1));
        shell->quit(0);
    });
    shell->show_main();
    const int code = testing::run_within(*shell, std::chrono::seconds(90));
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(in_field, (std::vector<std::string>{"Cut", "Copy", "Paste"}));
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
}

// Asked to close while the page holds edits the program refused to save, the window asks
// first, with the page's sentence: kept editing, it stays; closed, it goes. Once the page
// holds none, a close hides it at once. A quit of the program asks the same way.
TEST_F(GtkWindowShell, AskedToCloseWithEditsNotSavedItAsksFirst) {
    *calls = [&](ShellCall& call) {
        if (call.reply) call.reply->answer(ShellReply::json("null"));
        return true;
    };
    std::atomic<int> closes{0};
    std::atomic<int> quits{0};
    shell->set_close_requested([&] { ++closes; });
    // What the question asks, once one is on show ("" when none comes within the limit).
    const auto question = [&](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto asked = on_loop<std::string>(*shell, [] {
                auto* shown = shown_question();
                if (shown == nullptr) return std::string();
                gchar* text = nullptr;
                g_object_get(G_OBJECT(shown), "secondary-text", &text, nullptr);
                std::string out = text != nullptr ? text : "";
                g_free(text);
                return out;
            });
            if (!asked.empty() || std::chrono::steady_clock::now() > end) return asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const auto answer = [&](GtkResponseType response) {
        return on_loop<bool>(*shell, [response] {
            auto* shown = shown_question();
            if (shown != nullptr) gtk_dialog_response(GTK_DIALOG(shown), response);
            return shown != nullptr;
        });
    };
    const auto close = [&] {
        return on_loop<bool>(*shell, [] {
            gtk_window_close(main_window());
            return true;
        });
    };
    const auto visible = [&] { return on_loop<bool>(*shell, [&] { return shell->main_visible(); }); };
    const std::string asked = "The changes to Big aren't saved. If you close it, they're kept until Corvanel quits.";
    std::thread user([&] {
        on_loop<bool>(*shell, [&] {
            shell->show_main();
            shell->ask_before_close("The changes to Big aren't saved.");
            return true;
        });
        close();
        EXPECT_EQ(question(std::chrono::seconds(10)), asked);
        EXPECT_TRUE(answer(GTK_RESPONSE_CANCEL));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(visible()) << "kept editing";
        EXPECT_EQ(closes, 0);
        close();
        EXPECT_EQ(question(std::chrono::seconds(10)), asked);
        EXPECT_TRUE(answer(GTK_RESPONSE_ACCEPT));
        EXPECT_FALSE(visible()) << "closed";
        EXPECT_EQ(closes, 1);
        // Saved since: a close hides the window at once.
        on_loop<bool>(*shell, [&] {
            shell->ask_before_close("");
            shell->show_main();
            return true;
        });
        close();
        for (int i = 0; i < 100 && visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(visible());
        EXPECT_EQ(question(std::chrono::milliseconds(0)), "");
        EXPECT_EQ(closes, 2);
        // A quit of the program asks over the window, shown again: kept editing, nothing
        // quits; only a yes does.
        const std::string quit_asked = "The changes to Big aren't saved. If you quit, they're lost.";
        for (const auto response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
            on_loop<bool>(*shell, [&] {
                shell->ask_before_quit("The changes to Big aren't saved.", [&] { ++quits; });
                return true;
            });
            EXPECT_EQ(question(std::chrono::seconds(10)), quit_asked);
            EXPECT_TRUE(visible()) << "asked over the window";
            EXPECT_TRUE(answer(response));
        }
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(closes, 2);
        shell->quit(0);
    });
    EXPECT_EQ(testing::run_within(*shell, std::chrono::seconds(60)), 0);
    user.join();
}

}  // namespace
}  // namespace corvanel::platform
