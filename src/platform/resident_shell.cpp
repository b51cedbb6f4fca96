/*
 * Runs a GLib main loop and keeps the editor in a separate process, reached over one end of a
 * socket pair. Showing the window starts that process if there is no channel; from then on a
 * readable watch drains its frames on the loop thread and routes them to the call handler, the
 * close handler or a waiting dialog. Hiding or closing arms a timer that later asks the idle
 * process to quit, and the hang-up that follows clears the channel. Other threads may emit events,
 * answer calls and wait for dialogs, so the channel, call handler and pending dialogs share one
 * mutex.
 */
#include "platform/resident_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/editor_channel.h"
#include "platform/glib_tasks.h"
#include "platform/helper_process.h"
#include "platform/window_bridge.h"

extern char** environ;

namespace corvanel::platform {

namespace {

constexpr std::string_view kNoEditor = "The editor window isn't open";

class GlibResidentShell;

// Holds the shell weakly, so a picker kept longer than the shell answers with an error instead of
// keeping it alive.
class RemotePicker final : public FilePicker {
public:
    explicit RemotePicker(std::weak_ptr<GlibResidentShell> shell) : shell_(std::move(shell)) {}
    PickAnswer pick(const PickDialog& dialog) override;

private:
    std::weak_ptr<GlibResidentShell> shell_;
};

class GlibResidentShell final : public ResidentShell, public std::enable_shared_from_this<GlibResidentShell> {
public:
    explicit GlibResidentShell(ResidentShellOptions options)
        : options_(std::move(options)), loop_(g_main_loop_new(nullptr, FALSE)) {}

    ~GlibResidentShell() override { g_main_loop_unref(loop_); }

    int run() override {
        // A quit requested before the loop starts would find no running loop to stop, so the loop
        // isn't entered at all then.
        if (!state_.quit_requested()) g_main_loop_run(loop_);
        const int code = state_.ended();
        if (auto channel = current_channel()) (void)channel->send(EditorFrame::Quit);
        return code;
    }

    bool quit(int code) override {
        return state_.quit(code, [loop = loop_] { g_main_loop_quit(loop); });
    }

    bool post(std::function<void()> task) override { return state_.post(std::move(task)); }

    bool on_loop_thread() const override { return state_.on_loop_thread(); }

    void show_main() override {
        // Comes first: a timer left from an earlier hide could otherwise end the editor that is
        // being shown again.
        cancel_release();
        if (!channel_ && !start_editor()) return;
        visible_ = true;
        (void)channel_->send(EditorFrame::Show);
    }

    void hide_main() override {
        if (!channel_) return;
        visible_ = false;
        (void)channel_->send(EditorFrame::Hide);
        arm_release(options_.release_after);
    }

    bool main_visible() const override { return visible_; }

    void set_call_handler(ShellCallHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void set_close_requested(std::function<void()> handler) override { close_requested_ = std::move(handler); }

    // The body is the event name, a NUL byte, then the JSON: "saved" with {} makes 5 + 1 + 2 = 8
    // bytes. The name itself therefore can't hold a NUL. With no editor the event is dropped.
    void emit(const std::string& event, const std::string& payload_json) override {
        if (auto channel = current_channel()) {
            std::string body = event;
            body.push_back('\0');
            body += payload_json;
            (void)channel->send(EditorFrame::Event, body);
        }
    }

    std::shared_ptr<FilePicker> picker() override { return std::make_shared<RemotePicker>(weak_from_this()); }
    bool editor_running() const override { return static_cast<bool>(channel_); }

    // From the remote picker, on any thread but the loop's.
    PickAnswer pick(const PickDialog& dialog) {
        // The caller blocks until the loop thread settles this promise; called on the loop thread,
        // it would wait for itself.
        auto done = std::make_shared<std::promise<PickAnswer>>();
        auto answer = done->get_future();
        const auto token = next_token_.fetch_add(1);
        {
            // Registered before the channel is looked up. If the editor goes in between,
            // editor_gone has already failed this entry; if it went earlier, the channel is found
            // empty below. Either way the wait ends.
            std::lock_guard lock(mutex_);
            picks_[token] = done;
        }
        auto channel = current_channel();
        if (!channel || !channel->send(EditorFrame::Pick, token_body(token, pick_dialog_text(dialog)))) {
            settle_pick(token, tl::unexpected(std::string(kNoEditor)));
        }
        return answer.get();
    }

private:
    // Hands out a shared copy, so a caller can go on using the channel after editor_gone has
    // dropped the member, without holding the lock while sending.
    std::shared_ptr<EditorChannel> current_channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

    bool start_editor() {
        auto pair = editor_socket_pair();
        if (!pair) {
            log(pair.error());
            return false;
        }
        auto& [ours, theirs] = *pair;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto 3 leaves the copy open across exec; the original stays close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A signal mask and ignored signals survive exec, so the editor would inherit whatever the
        // resident program blocks or ignores. It starts with nothing blocked and these three
        // signals at their defaults.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Without these flags, posix_spawn ignores the mask and the defaults set above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string program = options_.editor_program.string();
        std::string channel_argument = "--channel=3";
        char* argv[] = {program.data(), channel_argument.data(), nullptr};
        pid_t pid = -1;
        // The error comes back as the return value, not in errno, and the path is used as given,
        // without a PATH search.
        const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            log("Couldn't open the editor window: " + os_error_text(error));
            return false;
        }
        // While this process held a copy of the editor's end, the editor's exit wouldn't show as a
        // hang-up on ours. Our end is then made non-blocking, since on_readable reads until
        // nothing is left.
        theirs.reset();
        (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
        auto channel = std::make_shared<EditorChannel>(std::move(ours));
        {
            std::lock_guard lock(mutex_);
            channel_ = channel;
        }
        watch_ = g_unix_fd_add(channel->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &GlibResidentShell::on_readable, this);
        // Reaped by GLib once it ends, whenever that is.
        g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
        return true;
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<GlibResidentShell*>(data);
        auto channel = self->current_channel();
        if (!channel) return G_SOURCE_REMOVE;
        for (;;) {
            // Two layers of result: an error means the channel is finished, an empty value means
            // no message is ready yet, and anything else is one message to handle.
            auto message = channel->receive();
            if (!message) {
                self->editor_gone();
                return G_SOURCE_REMOVE;
            }
            if (!*message) return G_SOURCE_CONTINUE;
            self->take(std::move(**message), channel);
            // The handlers that take runs may have led to another channel; this watch then has
            // nothing more to read.
            if (self->current_channel() != channel) return G_SOURCE_REMOVE;
        }
    }

    void take(EditorMessage message, const std::shared_ptr<EditorChannel>& channel) {
        switch (message.kind) {
            case EditorFrame::Call: {
                auto call = split_token_body(message.body);
                if (!call) return;
                ShellCallHandler handler;
                {
                    // Copied out so the handler runs unlocked: one that emits an event takes the
                    // same mutex and would deadlock.
                    std::lock_guard lock(mutex_);
                    handler = handler_;
                }
                // Counted before the dispatch, since the reply may come during it. The count is
                // lowered through post, which keeps it on the loop thread whichever thread
                // replies.
                ++calls_under_way_;
                last_call_ = std::chrono::steady_clock::now();
                const auto token = call->first;
                std::weak_ptr<GlibResidentShell> weak = weak_from_this();
                // The reply goes to the channel the call came from, even if another editor has
                // been started since; tokens of one page mean nothing to another.
                dispatch_bridge_message(handler, call->second, [weak, channel, token](std::string reply_text) {
                    (void)channel->send(EditorFrame::Reply, token_body(token, reply_text));
                    if (auto self = weak.lock()) (void)self->post([weak] {
                            if (auto me = weak.lock()) --me->calls_under_way_;
                        });
                });
                return;
            }
            case EditorFrame::Closed:
                visible_ = false;
                if (close_requested_) close_requested_();
                arm_release(options_.release_after);
                return;
            case EditorFrame::PickAnswer: {
                auto answer = split_token_body(message.body);
                if (answer) settle_pick(answer->first, read_pick_answer(answer->second));
                return;
            }
            default:
                return;  // frames meant for the editor aren't taken here
        }
    }

    // The editor process has ended, or its channel failed: the window is gone, and any
    // dialog it showed counts as failed.
    void editor_gone() {
        cancel_release();
        if (watch_ != 0) {
            g_source_remove(watch_);
            watch_ = 0;
        }
        std::map<std::uint64_t, std::shared_ptr<std::promise<PickAnswer>>> picks;
        {
            // The channel and the pending dialogs go in one locked step, so no dialog can be
            // registered against the old channel and missed here. The promises are settled after
            // the lock is released.
            std::lock_guard lock(mutex_);
            channel_.reset();
            picks.swap(picks_);
        }
        for (auto& [token, done] : picks) done->set_value(tl::unexpected(std::string(kNoEditor)));
        // After a Closed frame the window already counts as hidden, so the close handler isn't run
        // a second time when the process then ends.
        const bool was_visible = visible_;
        visible_ = false;
        if (was_visible && close_requested_) close_requested_();
    }

    // Whoever takes the entry out of the map sets the promise. A late answer, or a failed send
    // after editor_gone, finds no entry and does nothing; setting a promise twice would throw.
    void settle_pick(std::uint64_t token, PickAnswer answer) {
        std::shared_ptr<std::promise<PickAnswer>> done;
        {
            std::lock_guard lock(mutex_);
            const auto found = picks_.find(token);
            if (found == picks_.end()) return;
            done = std::move(found->second);
            picks_.erase(found);
        }
        done->set_value(std::move(answer));
    }

    // Ends the hidden editor process once it has been hidden for `after` and no call of its
    // page is under way or has just been made (a save the page started while closing).
    void arm_release(std::chrono::milliseconds after) {
        cancel_release();
        release_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(after.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GlibResidentShell*>(data);
                // Cleared first, because this source ends on return and release_if_idle may store
                // the id of a new timer here.
                self->release_ = 0;
                self->release_if_idle();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // With the defaults, a window hidden at 0 s is looked at after 60 s. If its last call came at
    // 57 s, 3 s of quiet is under 5 s, so it is looked at again at 65 s and told to quit. The
    // channel stays set until the process hangs up.
    void release_if_idle() {
        if (visible_ || !channel_) return;
        const auto quiet = std::chrono::steady_clock::now() - last_call_;
        if (calls_under_way_ > 0 || quiet < options_.quiet_before_release) {
            arm_release(options_.quiet_before_release);
            return;
        }
        (void)channel_->send(EditorFrame::Quit);
    }

    void cancel_release() {
        if (release_ != 0) {
            g_source_remove(release_);
            release_ = 0;
        }
    }

    void log(const std::string& line) const {
        if (options_.log) options_.log(line);
    }

    ResidentShellOptions options_;
    GlibLoopState state_;
    GMainLoop* loop_;
    std::atomic<std::uint64_t> next_token_{1};

    // Loop thread only.
    bool visible_ = false;
    // GLib source ids, where 0 means none is set.
    guint watch_ = 0;
    guint release_ = 0;
    int calls_under_way_ = 0;
    std::chrono::steady_clock::time_point last_call_{};
    std::function<void()> close_requested_;

    // The channel is replaced on the loop thread alone, under this lock, which is why code on that
    // thread may read it without locking.
    std::mutex mutex_;  // guards what other threads reach
    ShellCallHandler handler_;
    std::shared_ptr<EditorChannel> channel_;
    std::map<std::uint64_t, std::shared_ptr<std::promise<PickAnswer>>> picks_;
};

PickAnswer RemotePicker::pick(const PickDialog& dialog) {
    // The strong reference keeps the shell alive for as long as this thread waits for the answer.
    auto shell = shell_.lock();
    if (!shell) return tl::unexpected(std::string(kNoEditor));
    return shell->pick(dialog);
}

}  // namespace

std::shared_ptr<ResidentShell> make_resident_shell(ResidentShellOptions options) {
    // Must be owned by a shared_ptr: the picker and the replies to calls get their weak references
    // from weak_from_this.
    return std::make_shared<GlibResidentShell>(std::move(options));
}

std::filesystem::path editor_program_beside_this_one() {
    return program_beside_this_one("corvanel-editor");
}

}  // namespace corvanel::platform
