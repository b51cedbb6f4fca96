/*
 * Shows a GTK file dialog for a caller on whatever thread and gives back the chosen path. pick
 * puts a Job on its own stack, has GLib's default main context run it, and blocks on the future
 * until run_job has set the answer. An empty optional means nothing was chosen; an error means no
 * dialog could be shown.
 */
#include "platform/gtk/file_picker_gtk.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>

namespace corvanel::platform {
namespace {

using Answer = tl::expected<std::optional<std::filesystem::path>, std::string>;

// GTK hands out the file name in GLib's memory, which has to go back through g_free, not delete.
struct GFreeDeleter {
    void operator()(char* p) const { g_free(p); }
};

// "*.png" matching any letter case: GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
    // "mp3" becomes "*.[mM][pP]3": letters turn into a pair, other characters stay.
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

Answer show_dialog(const PickDialog& dialog, GtkWindow* parent) {
    const bool folder = dialog.folder;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (chooser == nullptr) return tl::unexpected(std::string("Couldn't open the file dialog"));
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (dialog.filter_name) {
        GtkFileFilter* filter = gtk_file_filter_new();  // owned by the chooser once added
        gtk_file_filter_set_name(filter, dialog.filter_name->c_str());
        for (const auto& extension : dialog.extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    // Stays empty on cancel, on a closed dialog, and on an accepted choice that has no file name.
    Answer answer = std::optional<std::filesystem::path>{};
    // Runs a nested main loop until the user answers, so other events are still handled meanwhile.
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        std::unique_ptr<char, GFreeDeleter> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (name) answer = std::optional<std::filesystem::path>(std::filesystem::path(name.get()));
    }
    // gtk_dialog_run leaves the dialog alive, so it has to be destroyed here.
    gtk_widget_destroy(chooser);
    return answer;
}

// One dialog handed to the event loop; the caller waits for `done`, so the job outlives
// the loop's use of it.
struct Job {
    const PickDialog* dialog;
    GtkWindow* parent;
    std::promise<Answer> done;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->done.set_value(show_dialog(*job->dialog, job->parent));
    // Keeps the job to one run: a second set_value would throw, and the Job is gone once pick
    // returns.
    return G_SOURCE_REMOVE;
}

class GtkFilePicker final : public FilePicker {
public:
    explicit GtkFilePicker(std::function<void*()> parent) : parent_(std::move(parent)) {}

    Answer pick(const PickDialog& dialog) override {
        if (gdk_display_get_default() == nullptr)
            return tl::unexpected(std::string("There's no display to show the file dialog on"));
        Job job{&dialog, parent_ ? static_cast<GtkWindow*>(parent_()) : nullptr, {}};
        auto answer = job.done.get_future();
        // On the loop's own thread this runs the job before returning, so get doesn't wait for
        // itself. From another thread the job is queued and get waits.
        g_main_context_invoke(nullptr, run_job, &job);
        return answer.get();
    }

private:
    std::function<void*()> parent_;
};

}  // namespace

std::shared_ptr<FilePicker> make_gtk_file_picker(std::function<void*()> parent) {
    return std::make_shared<GtkFilePicker>(std::move(parent));
}

}  // namespace corvanel::platform
