// The GTK file chooser behind the editor's `pick`, shown on an event loop of its own under
// a headless X server: its title and filter, a cancel, and a chosen file.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/gtk/file_picker_gtk.h"
#include "temp_dir.h"
#include "xvfb.h"

// GTK's text set-up keeps fontconfig's caches for the life of the process; the leak checker
// isn't told about those one-time allocations of the libraries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace corvanel::platform {
namespace {

using testing::use_xvfb;

[[maybe_unused]] const auto* const kXvfb = use_xvfb();

// GTK's main loop on a thread of its own, as the window shell runs it.
class GtkLoop {
public:
    GtkLoop() {
        std::promise<bool> started;
        auto ready = started.get_future();
        // The chooser keeps its settings in memory, never in the desktop's settings store,
        // and GTK looks for no accessibility bus, which a machine may or may not run.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        thread_ = std::thread([&] {
            const bool ok = gtk_init_check(nullptr, nullptr);
            loop_ = g_main_loop_new(nullptr, FALSE);
            started.set_value(ok);
            if (ok) g_main_loop_run(loop_);
        });
        ok_ = ready.get();
    }
    ~GtkLoop() {
        if (ok_)
            g_main_context_invoke(
                nullptr,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    bool ok() const { return ok_; }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
};

// What the test saw of the dialog, and what it does with it once it shows.
struct Answerer {
    std::string file;  // empty: cancel
    std::string title;
    std::string filter;
    bool filter_takes_upper_case = false;
    bool filter_refuses_others = false;
};

gboolean answer_dialog(gpointer data) {
    auto* a = static_cast<Answerer*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
    g_list_free(windows);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    a->title = gtk_window_get_title(GTK_WINDOW(dialog));
    if (GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog))) {
        a->filter = gtk_file_filter_get_name(filter);
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = "CAT.PNG";
        a->filter_takes_upper_case = gtk_file_filter_filter(filter, &info);
        info.display_name = "cat.txt";
        a->filter_refuses_others = !gtk_file_filter_filter(filter, &info);
    }
    if (a->file.empty()) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }
    // Selecting waits for the folder to be read; ask again until the choice shows.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), a->file.c_str());
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool there = chosen != nullptr && a->file == chosen;
    g_free(chosen);
    if (!there) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
}

TEST(GtkFilePicker, ShowsTheDialogAndAnswers) {
    GtkLoop loop;
    ASSERT_TRUE(loop.ok());
    auto picker = make_gtk_file_picker();
    const PickDialog pictures{false, "Pick a picture for the key", "Pictures", {"png", "jpg"}};

    Answerer cancel;
    g_timeout_add(50, answer_dialog, &cancel);
    const auto cancelled = picker->pick(pictures);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_EQ(cancel.title, "Pick a picture for the key");
    EXPECT_EQ(cancel.filter, "Pictures");
    EXPECT_TRUE(cancel.filter_takes_upper_case);
    EXPECT_TRUE(cancel.filter_refuses_others);

    testing::TempDir dir;
    testing::write_file(dir / "cat.png", "not really a picture");
    Answerer choose;
    choose.file = (dir / "cat.png").string();
    g_timeout_add(50, answer_dialog, &choose);
    const auto chosen = picker->pick(pictures);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<std::filesystem::path>(dir / "cat.png"));
}

}  // namespace
}  // namespace corvanel::platform
