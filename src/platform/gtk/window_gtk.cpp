// The window shell on GTK 3 and WebKitGTK: the GTK main loop, window "main" with one web
// view, the page served from the program's own URI scheme, and the script-message bridge.
//
// The web view only ever shows the program's own page, once: navigation to any other address,
// and any navigation after the page's one load (a reload, back or forward), is refused, new
// windows are refused, and the bridge answers only while the view shows the program's own
// page. The engine's own menu offers none of that either: there is none outside a text field,
// and in one only cut, copy and paste.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gtk/display_end_gtk.h"
#include "platform/gtk/window_gtk.h"
#include "platform/window/glib_tasks.h"
#include "platform/window/window_bridge.h"
#include "platform/window/window_icon.h"
#include "platform/window/window_shell.h"

namespace corvanel::platform {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};

// Variables that would open a way into the page from outside the program.
constexpr const char* kDebuggingChannels[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// GTK's OpenGL support and WebKit's DMA-BUF renderer, which a view drawn without the GPU
// never uses (see make_gtk_window_shell).
constexpr std::pair<const char*, const char*> kUnusedGraphics[] = {{"GDK_GL", "disable"},
                                                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

constexpr std::string_view kRefused = "Only the editor page may call the program";

// What a close asks while the page holds edits the program refused to save.
constexpr const char* kCloseQuestion = "Close the window with changes not saved?";
constexpr const char* kKeptUntilQuit = "If you close it, they're kept until Corvanel quits.";
constexpr const char* kQuestionTitle = "Changes not saved";
// What a quit of the program asks while the page holds such edits.
constexpr const char* kQuitQuestion = "Quit Corvanel with changes not saved?";
constexpr const char* kLostOnQuit = "If you quit, they're lost.";

// The engine's menu items a text field keeps.
bool kept_in_field_menu(WebKitContextMenuAction action) {
    return action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
           action == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
}

// Window "main" opens at 1320 × 860 and can't be made smaller than 980 × 640; its ground
// is the page's own colour, so nothing else shows before the page paints.
constexpr int kWidth = 1320;
constexpr int kHeight = 860;
constexpr int kMinWidth = 980;
constexpr int kMinHeight = 640;

class GtkShell final : public WindowShell, public std::enable_shared_from_this<GtkShell> {
public:
    explicit GtkShell(WindowShellOptions options)
        : options_(std::move(options)) {}

    ~GtkShell() override {
        if (question_ != nullptr) gtk_widget_destroy(question_);
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    void build() {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

        // Nothing the page does is kept on disk.
        context_.reset(webkit_web_context_new_ephemeral());
        webkit_web_context_register_uri_scheme(context_.get(), std::string(kShellScheme).c_str(), &GtkShell::serve,
                                               this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kShellScheme).c_str());
        // The page's module script and stylesheet are fetched in CORS mode from its own origin.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kShellScheme).c_str());

        content_.reset(webkit_user_content_manager_new());
        g_signal_connect(content_.get(), "script-message-with-reply-received::corvanel",
                         G_CALLBACK(&GtkShell::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "corvanel", nullptr);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content_.get(), nullptr));
        auto* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        const GdkRGBA ground{0x0F / 255.0, 0x11 / 255.0, 0x15 / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &ground);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), nullptr);
        // The first load starts the web process: it is asked for before the window is made,
        // which goes on while that process starts. It is the page's only one.
        own_load_asked_ = true;
        webkit_web_view_load_uri(view_, (std::string(kShellOrigin) + "/index.html").c_str());

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
        GdkGeometry limits{};
        limits.min_width = kMinWidth;
        limits.min_height = kMinHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
        set_icon();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
        gtk_widget_show(GTK_WIDGET(view_));
    }

    // GTK was started on the thread that made the shell, and the loop runs there too; the
    // loop thread is fixed at construction, so threads asking on_loop_thread() before the
    // loop starts read a value nobody writes.
    int run() override {
        if (!state_.quit_requested()) gtk_main();
        const int code = state_.ended();
        return code;
    }

    bool quit(int code) override {
        return state_.quit(code, [] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    bool post(std::function<void()> task) override { return state_.post(std::move(task)); }

    bool on_loop_thread() const override { return state_.on_loop_thread(); }

    void show_main() override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void hide_main() override {
        end_question();
        gtk_widget_hide(window_);
    }
    bool main_visible() const override { return gtk_widget_get_visible(window_) != FALSE; }

    void set_close_requested(std::function<void()> handler) override { close_requested_ = std::move(handler); }

    void ask_before_close(std::string sentence) override { ask_ = std::move(sentence); }

    void ask_before_quit(std::string sentence, std::function<void()> quit) override {
        show_main();
        quit_ = std::move(quit);
        if (question_ != nullptr && quitting_) {
            gtk_window_present(GTK_WINDOW(question_));
            return;
        }
        // A close asked about meanwhile is answered by this question.
        end_question();
        quitting_ = true;
        show_question(kQuitQuestion, sentence, kLostOnQuit, "Quit and lose them");
    }

    void emit(const std::string& event, const std::string& payload_json) override {
        std::string script = "window.corvanelBridge && window.corvanelBridge.event(" +
                             bridge_event_text(event, payload_json) + ");";
        auto deliver = [weak = weak_from_this(), script = std::move(script)] {
            auto self = weak.lock();
            if (!self || !self->page_loaded_) return;
            webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        };
        if (on_loop_thread()) {
            deliver();
        } else {
            post(std::move(deliver));
        }
    }

private:
    void set_icon() {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto* data = reinterpret_cast<const guchar*>(kProgramIconSvg.data());
        if (gdk_pixbuf_loader_write(loader, data, kProgramIconSvg.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
        std::optional<ShellAsset> asset;
        if (uri != nullptr && is_own_page_uri(uri) && self->options_.assets) {
            if (path.empty() || path == "/") path = "/index.html";
            asset = self->options_.assets(path);
        }
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the editor", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
        webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The headers, once given, stand for the whole response: they carry the type too.
        soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", self->options_.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // A reply the page waits for, given later from any thread. The reply crosses as JSON
    // text, a string value made in the context the message came from (the page parses it):
    // a value of any other JavaScript context must never reach WebKit, and a string carries
    // every member, in its order, however large the form. The reply and the context are
    // held from the message until the answer and let go on the loop thread, where WebKit
    // expects them.
    class PendingReply {
    public:
        PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
            : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
        PendingReply(const PendingReply&) = delete;
        PendingReply& operator=(const PendingReply&) = delete;
        // On the loop thread only.
        ~PendingReply() {
            webkit_script_message_reply_unref(reply_);
            g_object_unref(context_);
        }
        // On the loop thread only; once.
        void give(const std::string& reply_text) {
            std::unique_ptr<JSCValue, GObjectUnref> value(jsc_value_new_string(context_, reply_text.c_str()));
            webkit_script_message_reply_return_value(reply_, value.get());
        }

    private:
        WebKitScriptMessageReply* reply_;
        JSCContext* context_;
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* shown = webkit_web_view_get_uri(self->view_);
        if (shown == nullptr || !is_own_page_uri(shown)) {
            webkit_script_message_reply_return_error_message(reply, std::string(kRefused).c_str());
            return TRUE;
        }
        std::string message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = text != nullptr ? text : "";
            g_free(text);
        } else {
            char* text = jsc_value_to_json(value, 0);
            message = text != nullptr ? text : "";
            g_free(text);
        }
        // Answered exactly once (the bridge sees to it), then released with the answer, on
        // the loop thread. A reply whose shell has ended is never released: the process is
        // on its way out.
        auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
        auto held = std::make_shared<std::unique_ptr<PendingReply>>(std::move(pending));
        auto deliver = [weak = self->weak_from_this(), held](std::string reply_text) {
            // Taken out at once, so no copy of this function lets go of it on another thread.
            PendingReply* raw = held->release();
            auto self = weak.lock();
            if (!self || raw == nullptr) return;
            auto answer = [raw, reply_text = std::move(reply_text)] {
                std::unique_ptr<PendingReply> owned(raw);
                owned->give(reply_text);
            };
            if (self->on_loop_thread()) {
                answer();
            } else {
                (void)self->post(std::move(answer));
            }
        };
        if (self->options_.relay) {
            self->options_.relay(std::move(message), std::move(deliver));
        } else {
            dispatch_bridge_message(ShellCallHandler{}, message, std::move(deliver));
        }
        return TRUE;
    }

    // Responses go through only for the program's own page, and a navigation only for the
    // one load of it the shell asked for: a reload, a step back or forward, and the page
    // leaving for anything, itself included, would lose what the page holds. New windows and
    // every other decision are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = nullptr;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (self->own_load_asked_) uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            self->own_load_asked_ = false;
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            uri = webkit_uri_response_get_uri(
                webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
        }
        if (uri != nullptr && is_own_page_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // New windows are never made.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The engine's menu: none outside a text field, and only cut, copy and paste in one.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
        if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
        std::vector<WebKitContextMenuItem*> dropped;
        for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
            if (!kept_in_field_menu(webkit_context_menu_item_get_stock_action(item))) dropped.push_back(item);
        }
        for (auto* item : dropped) webkit_context_menu_remove(menu, item);
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
        if (event == WEBKIT_LOAD_FINISHED) {
            const char* uri = webkit_web_view_get_uri(view);
            self->page_loaded_ = uri != nullptr && is_own_page_uri(uri);
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (self->ask_.empty()) {
            self->close();
        } else {
            self->ask_first();
        }
        return TRUE;  // the window stays; it is only hidden
    }

    void close() {
        if (close_requested_) close_requested_();
        hide_main();
    }

    // Asks whether to close with the changes the page couldn't save: kept until the program
    // quits, they are the page's alone. One question at a time; the window closes only when
    // the user says so.
    void ask_first() {
        if (question_ != nullptr) {
            gtk_window_present(GTK_WINDOW(question_));
            return;
        }
        quitting_ = false;
        show_question(kCloseQuestion, ask_, kKeptUntilQuit, "Close the window");
    }

    // A question over the window: go on (`go`), or keep editing, which is what Enter and
    // Escape answer.
    void show_question(const char* question, const std::string& sentence, const char* after, const char* go) {
        question_ = gtk_message_dialog_new(GTK_WINDOW(window_),
                                           static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                           GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question);
        gtk_window_set_title(GTK_WINDOW(question_), kQuestionTitle);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_), "%s %s", sentence.c_str(), after);
        gtk_dialog_add_buttons(GTK_DIALOG(question_), go, GTK_RESPONSE_ACCEPT, "Keep editing", GTK_RESPONSE_CANCEL,
                               nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(question_), GTK_RESPONSE_CANCEL);
        g_signal_connect(question_, "response", G_CALLBACK(&GtkShell::on_answer), this);
        gtk_widget_show(question_);
    }

    static void on_answer(GtkDialog*, gint response, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const bool quitting = self->quitting_;
        auto quit = quitting ? std::exchange(self->quit_, nullptr) : nullptr;
        self->end_question();
        if (response != GTK_RESPONSE_ACCEPT) return;
        if (!quitting) {
            self->close();
        } else if (quit) {
            quit();
        }
    }

    void end_question() {
        if (question_ == nullptr) return;
        GtkWidget* question = question_;
        question_ = nullptr;
        gtk_widget_destroy(question);
    }

    WindowShellOptions options_;
    GlibLoopState state_;
    std::unique_ptr<WebKitWebContext, GObjectUnref> context_;
    std::unique_ptr<WebKitUserContentManager, GObjectUnref> content_;
    WebKitWebView* view_ = nullptr;  // owned by the window
    GtkWidget* window_ = nullptr;
    bool page_loaded_ = false;
    bool own_load_asked_ = false;  // the page's one load, asked for and not yet decided on
    std::function<void()> close_requested_;
    std::string ask_;  // what a close asks about; empty: a close hides the window at once
    GtkWidget* question_ = nullptr;  // the question on show, if any
    bool quitting_ = false;          // it asks about quitting, not about closing the window
    std::function<void()> quit_;     // what a yes to the quit question runs
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: what the desktop libraries keep to the end of the process (font
// lists, the JavaScript engine's caches) isn't the program's to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n";
}
#endif

tl::expected<std::shared_ptr<WindowShell>, std::string> make_gtk_window_shell(WindowShellOptions options) {
    // The web engine opens a remote inspector on the address these name, whatever the
    // developer tools setting says: anyone who reaches it could run script in the page and
    // call the program. They are dropped before the engine starts (its helper processes
    // inherit this environment).
    for (const char* name : kDebuggingChannels) ::unsetenv(name);
    // The view draws without the GPU (its hardware acceleration policy is "never"), so
    // neither GTK's OpenGL support nor WebKit's DMA-BUF renderer is used here. Probing them,
    // GTK when it starts and WebKit when the web context is made, loads and starts the GL
    // driver stack (on a machine without a GPU, Mesa with LLVM) before the web process is
    // asked for: a few tenths of a second of every opening of the editor. Either probe alone
    // loads it all, so both are left out. A value the user set is kept.
    for (const auto& [name, value] : kUnusedGraphics) ::setenv(name, value, 0);
    if (!gtk_init_check(nullptr, nullptr))
        return tl::unexpected(std::string("There's no display to show the editor on"));
    // Before the web engine's process is started or the window made: a display that goes
    // away while they are being made ends the process as one that goes away later does.
    put_display_end_in_place();
    auto shell = std::make_shared<GtkShell>(std::move(options));
    shell->build();
    return shell;
}

}  // namespace corvanel::platform
