#include "platform/resident/resident_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/window/editor_channel.h"
#include "platform/window/glib_tasks.h"
#include "platform/process/processes.h"
#include "platform/process/spawn_setup.h"
#include "platform/window/window_bridge.h"

namespace corvanel::platform {

namespace {

constexpr std::string_view kNoEditor = "The editor window isn't open";
constexpr std::string_view kCouldntOpen = "Corvanel couldn't open its editor window";
constexpr std::string_view kBackWithDisplay =
    "Corvanel's editor window closed with the display and opens again when the display is back";
constexpr std::string_view kTooLarge = "That answer is too large for the editor window to take now";
// The cap holds back replies and events. The program's own few bytes that steer the window
// (show, hide, quit, a dialog) go past it: a refused one would be lost without a word (a
// dialog told "The editor window isn't open"), and an editor that stops reading is ended by
// the drain limit anyway.
constexpr auto kSmall = EditorChannel::Room::PastCap;

class GlibResidentShell;

class RemotePicker final : public FilePicker {
public:
    explicit RemotePicker(std::weak_ptr<GlibResidentShell> shell) : shell_(std::move(shell)) {}
    PickAnswer pick(const PickDialog& dialog) override;
    void pick_later(const PickDialog& dialog, std::function<void(PickAnswer)> done) override;

private:
    std::weak_ptr<GlibResidentShell> shell_;
};

class GlibResidentShell final : public ResidentShell, public std::enable_shared_from_this<GlibResidentShell> {
public:
    explicit GlibResidentShell(ResidentShellOptions options)
        : options_(std::move(options)), loop_(g_main_loop_new(nullptr, FALSE)) {}

    ~GlibResidentShell() override {
        for (guint* source : {&watch_, &out_watch_, &drain_, &release_}) remove_source(*source);
        // An editor never outlives its shell.
        for (auto& [pid, process] : processes_) {
            remove_source(process->end_watch);
            remove_source(process->grace);
            end_process(*process);
        }
        g_main_loop_unref(loop_);
    }

    int run() override {
        if (!state_.quit_requested()) g_main_loop_run(loop_);
        const int code = state_.ended();
        // A quit still waiting for the editor's answer may hold what holds this shell.
        quit_asked_ = nullptr;
        // The last word to the editor goes if the socket takes it now; it ends with this
        // program either way.
        if (auto channel = current_channel()) {
            (void)channel->send(EditorFrame::Quit, {}, kSmall);
            channel->shut();
            // Its end from now on was asked for, whoever sees it.
            if (const auto found = processes_.find(current_); found != processes_.end())
                found->second->ended_by_us = true;
        }
        return code;
    }

    bool quit(int code) override {
        return state_.quit(code, [loop = loop_] { g_main_loop_quit(loop); });
    }

    bool post(std::function<void()> task) override { return state_.post(std::move(task)); }

    bool on_loop_thread() const override { return state_.on_loop_thread(); }

    void show_main() override {
        cancel_release();
        if (!channel_ && !start_editor()) return;
        visible_ = true;
        (void)channel_->send(EditorFrame::Show, {}, kSmall);
    }

    void hide_main() override {
        show_when_back_ = false;
        if (!channel_) return;
        visible_ = false;
        (void)channel_->send(EditorFrame::Hide, {}, kSmall);
        arm_release();
    }

    bool main_visible() const override { return visible_; }

    void set_call_handler(ShellCallHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void set_close_requested(std::function<void()> handler) override { close_requested_ = std::move(handler); }

    // The editor is told, so that a close asks first; a hidden one is kept meanwhile, and
    // ended in its time once its page no longer holds such edits.
    void hold_unsaved_edits(std::string sentence) override {
        if (sentence == unsaved_) return;
        unsaved_ = std::move(sentence);
        if (!channel_) return;
        (void)channel_->send(EditorFrame::Unsaved, unsaved_, kSmall);
        if (unsaved_.empty() && !visible_) arm_release();
    }

    std::string unsaved_edits() const override { return unsaved_; }

    // The editor shows the window and asks; its yes comes back as QuitAnyway. One that can't
    // be asked (there is none, or it can't be told) can't keep the edits either.
    void quit_after_asking(std::function<void()> quit) override {
        if (!unsaved_.empty() && channel_) {
            show_main();
            if (channel_ && channel_->send(EditorFrame::AskQuit, unsaved_, kSmall)) {
                quit_asked_ = std::move(quit);
                return;
            }
        }
        quit();
    }

    void emit(const std::string& event, const std::string& payload_json) override {
        if (auto channel = current_channel()) {
            std::string body = event;
            body.push_back('\0');
            body += payload_json;
            (void)channel->send(EditorFrame::Event, body);
        }
    }

    // The display is there again: a window that went with it is shown again, unless an
    // editor is the window by now.
    void display_back() {
        if (!show_when_back_) return;
        show_when_back_ = false;
        if (!channel_) show_main();
    }

    std::shared_ptr<FilePicker> picker() override { return std::make_shared<RemotePicker>(weak_from_this()); }
    bool editor_running() const override { return static_cast<bool>(channel_); }
    std::optional<int> editor_pid() const override {
        if (!channel_ || current_ < 0) return std::nullopt;
        return current_;
    }

    // From the remote picker, on any thread: the dialog is sent to the editor, and `done`
    // runs when its answer comes (on the loop), or at once when there is no editor.
    void pick_later(const PickDialog& dialog, std::function<void(PickAnswer)> done) {
        const auto token = next_token_.fetch_add(1);
        std::shared_ptr<EditorChannel> channel;
        {
            std::lock_guard lock(mutex_);
            channel = channel_;
            if (channel) picks_[token] = std::move(done);
        }
        if (!channel) {
            done(tl::unexpected(std::string(kNoEditor)));
            return;
        }
        if (!channel->send(EditorFrame::Pick, token_body(token, pick_dialog_text(dialog)), kSmall))
            settle_pick(token, tl::unexpected(std::string(kNoEditor)));
    }

private:
    // One editor process, from its start until it is reaped.
    struct EditorProcess {
        pid_t pid = -1;
        UniqueFd pidfd;  // readable once it has ended
        std::chrono::steady_clock::time_point started;
        guint end_watch = 0;
        guint grace = 0;  // kills it when it outstays its end
        bool ended_by_us = false;  // told to quit, or killed
        bool shown = false;  // whether the window was shown when this process stopped being it
        GlibResidentShell* shell = nullptr;
    };

    static void remove_source(guint& source) {
        if (source != 0) {
            g_source_remove(source);
            source = 0;
        }
    }

    std::shared_ptr<EditorChannel> current_channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

    // The user is told in one sentence; the log gets what happened.
    void couldnt_open(const std::string& why) {
        log("Couldn't open the editor window: " + why);
        if (options_.notices) options_.notices->tell(std::string(kCouldntOpen));
    }

    // The display went away under the editor, or there was none: not a failure of the
    // window. One that was shown comes back with the display, and the user is told so once
    // however often it goes meanwhile.
    void ended_with_display(bool shown) {
        log("The editor window ended with its display");
        if (!shown || show_when_back_) return;
        show_when_back_ = true;
        if (options_.notices) options_.notices->tell(std::string(kBackWithDisplay));
    }

    bool start_editor() {
        auto pair = editor_socket_pair();
        if (!pair) {
            couldnt_open(pair.error());
            return false;
        }
        auto& [ours, theirs] = *pair;
        ChildStart child;
        child.program = options_.editor_program.string();
        if (child.program.empty()) {
            couldnt_open("this program's own folder couldn't be read");
            return false;
        }
        // Its channel as descriptor 3, and this program's error output for its complaints.
        child.args = {"--channel=3", "--parent=" + std::to_string(::getpid())};
        child.channel = theirs.get();
        if (::fcntl(STDERR_FILENO, F_GETFD) >= 0) child.error = STDERR_FILENO;
        const auto started = start_child(child);
        theirs.reset();
        if (!started) {
            couldnt_open(started.error());
            return false;
        }
        auto process = std::make_unique<EditorProcess>();
        process->pid = *started;
        process->started = std::chrono::steady_clock::now();
        process->shell = this;
        // Until it is reaped below, its id can't pass to another process.
        process->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process->pid, 0)));
        if (!process->pidfd) {
            ::kill(process->pid, SIGKILL);
            while (::waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            couldnt_open("its process couldn't be watched: " + os_error_text(errno));
            return false;
        }
        process->end_watch = g_unix_fd_add(process->pidfd.get(), G_IO_IN, &GlibResidentShell::on_process_end,
                                           process.get());
        current_ = process->pid;
        processes_[process->pid] = std::move(process);

        (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
        auto channel = std::make_shared<EditorChannel>(std::move(ours), EditorEnd::Resident, options_.queue_cap);
        channel->on_backlog([weak = weak_from_this(), held = std::weak_ptr<EditorChannel>(channel)] {
            if (auto self = weak.lock())
                (void)self->post([weak, held] {
                    auto me = weak.lock();
                    auto channel = held.lock();
                    if (me && channel) me->watch_outgoing(channel);
                });
        });
        {
            std::lock_guard lock(mutex_);
            channel_ = channel;
        }
        watch_ = g_unix_fd_add(channel->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &GlibResidentShell::on_readable, this);
        return true;
    }

    // The editor process has ended: reaped here, on the loop. One that ended by itself is
    // logged, and one that did so at once couldn't open, unless it ended with its display:
    // it says so by its exit code, or the display is known to be away (the toolkit ends a
    // process whose display goes while it is starting with a code of its own).
    static gboolean on_process_end(gint, GIOCondition, gpointer data) {
        auto* process = static_cast<EditorProcess*>(data);
        auto* self = process->shell;
        int status = 0;
        pid_t reaped = 0;
        do {
            reaped = ::waitpid(process->pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == 0) return G_SOURCE_CONTINUE;
        process->end_watch = 0;
        const pid_t pid = process->pid;
        if (!process->ended_by_us) {
            const auto lasted = std::chrono::steady_clock::now() - process->started;
            const std::string how = reaped < 0 ? "it couldn't be told how" : end_text(status);
            if ((reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kEditorEndedWithDisplay) ||
                (self->options_.display_lost && self->options_.display_lost())) {
                self->ended_with_display(self->current_ == pid ? self->visible_ : process->shown);
            } else if (lasted < self->options_.start_window) {
                self->couldnt_open("it ended at once (" + how + ")");
            } else {
                self->log("The editor window ended by itself (" + how + ")");
            }
        }
        if (self->current_ == pid) self->let_go(false);
        // Its grace (one let_go may just have armed) ends with it.
        remove_source(process->grace);
        self->processes_.erase(pid);
        return G_SOURCE_REMOVE;
    }

    static std::string end_text(int status) {
        if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            const char* name = ::sigabbrev_np(WTERMSIG(status));
            return "signal " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status)));
        }
        return "status " + std::to_string(status);
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<GlibResidentShell*>(data);
        auto channel = self->current_channel();
        if (!channel) {
            self->watch_ = 0;
            return G_SOURCE_REMOVE;
        }
        for (;;) {
            auto message = channel->receive();
            if (!message) {
                // An editor that sent what it may not is ended: nothing more of it is read.
                const bool misbehaved = message.error() != kEditorChannelEnded;
                if (misbehaved) self->log(message.error() + " and was ended");
                self->watch_ = 0;
                self->let_go(misbehaved);
                return G_SOURCE_REMOVE;
            }
            if (!*message) return G_SOURCE_CONTINUE;
            self->take(std::move(**message), channel);
            if (self->current_channel() != channel) return G_SOURCE_REMOVE;
        }
    }

    // Something waits to be written to the editor: written as its socket takes it, and
    // checked against the drain limit meanwhile.
    void watch_outgoing(const std::shared_ptr<EditorChannel>& channel) {
        if (channel != channel_) return;
        if (channel->overflowed()) {
            stopped_answering();
            return;
        }
        if (out_watch_ == 0)
            out_watch_ = g_unix_fd_add(channel->fd(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                       &GlibResidentShell::on_writable, this);
        if (drain_ == 0) {
            const auto step = std::max<std::int64_t>(options_.drain_limit.count() / 4, 10);
            drain_ = g_timeout_add(static_cast<guint>(step), &GlibResidentShell::on_drain_check, this);
        }
    }

    static gboolean on_writable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<GlibResidentShell*>(data);
        auto channel = self->channel_;
        if (!channel) {
            self->out_watch_ = 0;
            return G_SOURCE_REMOVE;
        }
        const bool empty = channel->flush();
        if (channel->overflowed()) {
            self->out_watch_ = 0;
            self->stopped_answering();
            return G_SOURCE_REMOVE;
        }
        if (!empty) return G_SOURCE_CONTINUE;
        self->out_watch_ = 0;
        remove_source(self->drain_);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_drain_check(gpointer data) {
        auto* self = static_cast<GlibResidentShell*>(data);
        auto channel = self->channel_;
        if (!channel || channel->queued() == 0) {
            self->drain_ = 0;
            return G_SOURCE_REMOVE;
        }
        if (channel->overflowed() ||
            std::chrono::steady_clock::now() - channel->last_progress() >= self->options_.drain_limit) {
            self->drain_ = 0;
            self->stopped_answering();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    // An editor that leaves what it is sent unread (stopped or hung) is of no use to the
    // user and would hold the program's messages: it is killed and counts as gone.
    void stopped_answering() {
        log("The editor window stopped answering and was ended");
        let_go(true);
    }

    void take(EditorMessage message, const std::shared_ptr<EditorChannel>& channel) {
        switch (message.kind) {
            case EditorFrame::Call: {
                auto call = split_token_body(message.body);
                if (!call) return;
                ShellCallHandler handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = handler_;
                }
                const auto token = call->first;
                dispatch_bridge_reply(handler, call->second, [channel, token](const std::string& id, ShellReply reply) {
                    send_reply(*channel, token, id, reply);
                });
                return;
            }
            case EditorFrame::Closed:
                visible_ = false;
                show_when_back_ = false;
                if (close_requested_) close_requested_();
                arm_release();
                return;
            case EditorFrame::PickAnswer: {
                auto answer = split_token_body(message.body);
                if (answer) settle_pick(answer->first, read_pick_answer(answer->second));
                return;
            }
            case EditorFrame::QuitAnyway:
                if (auto quit = std::exchange(quit_asked_, nullptr)) quit();
                return;
            default:
                return;  // frames meant for the editor aren't taken here
        }
    }

    // A reply the channel can't take now (more than may wait for the editor, or longer than
    // a frame) is answered with a sentence instead: the page hears of every call it made.
    static void send_reply(EditorChannel& channel, std::uint64_t token, const std::string& id,
                           const ShellReply& reply) {
        const auto sent = channel.send(EditorFrame::Reply, token_body(token, bridge_reply_text(id, reply)));
        if (sent || sent.error() != EditorChannel::Refused::TooLarge) return;
        (void)channel.send(EditorFrame::Reply,
                           token_body(token, bridge_reply_text(id, ShellReply::error(std::string(kTooLarge)))),
                           EditorChannel::Room::PastCap);
    }

    // The editor process no longer is the window: it was told to quit, its channel ended,
    // or it stopped answering (`kill_now`). Any dialog it showed counts as failed, and the
    // next "show" starts a fresh one. A process that is still there is killed now, or after
    // the grace.
    void let_go(bool kill_now) {
        cancel_release();
        for (guint* source : {&watch_, &out_watch_, &drain_}) remove_source(*source);
        std::shared_ptr<EditorChannel> channel;
        std::map<std::uint64_t, std::function<void(PickAnswer)>> picks;
        {
            std::lock_guard lock(mutex_);
            channel.swap(channel_);
            picks.swap(picks_);
        }
        if (channel) channel->shut();
        for (auto& [token, done] : picks) done(tl::unexpected(std::string(kNoEditor)));
        if (const auto found = processes_.find(current_); found != processes_.end()) {
            EditorProcess& process = *found->second;
            process.shown = visible_;
            if (kill_now) {
                end_process(process);
            } else if (process.grace == 0) {
                process.grace = g_timeout_add_full(
                    G_PRIORITY_DEFAULT, static_cast<guint>(options_.quit_grace.count()),
                    [](gpointer data) -> gboolean {
                        auto* process = static_cast<EditorProcess*>(data);
                        process->grace = 0;
                        process->shell->log("The editor window didn't end when told to and was ended");
                        process->shell->end_process(*process);
                        return G_SOURCE_REMOVE;
                    },
                    &process, nullptr);
            }
        }
        current_ = -1;
        // Whatever its page held went with it, and so did the question a quit asked: the
        // next Quit quits at once.
        unsaved_.clear();
        quit_asked_ = nullptr;
        const bool was_visible = visible_;
        visible_ = false;
        if (was_visible && close_requested_) close_requested_();
    }

    // Kills it; it is reaped when its end is seen.
    static void end_process(EditorProcess& process) {
        process.ended_by_us = true;
        (void)::syscall(SYS_pidfd_send_signal, process.pidfd.get(), SIGKILL, nullptr, 0);
    }

    void settle_pick(std::uint64_t token, PickAnswer answer) {
        std::function<void(PickAnswer)> done;
        {
            std::lock_guard lock(mutex_);
            const auto found = picks_.find(token);
            if (found == picks_.end()) return;
            done = std::move(found->second);
            picks_.erase(found);
        }
        done(std::move(answer));
    }

    // Tells the hidden editor to quit once it has been hidden for the release time, unless its
    // page holds edits not saved then.
    void arm_release() {
        cancel_release();
        release_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(options_.release_after.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GlibResidentShell*>(data);
                self->release_ = 0;
                self->release();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void release() {
        if (visible_ || !channel_ || !unsaved_.empty()) return;
        (void)channel_->send(EditorFrame::Quit, {}, kSmall);
        if (const auto found = processes_.find(current_); found != processes_.end()) found->second->ended_by_us = true;
        let_go(false);
    }

    void cancel_release() { remove_source(release_); }

    void log(const std::string& line) const {
        if (options_.log) options_.log(line);
    }

    ResidentShellOptions options_;
    GlibLoopState state_;
    GMainLoop* loop_;
    std::atomic<std::uint64_t> next_token_{1};

    // Loop thread only.
    bool visible_ = false;
    bool show_when_back_ = false;  // a window that went with its display, to show once it's back
    std::string unsaved_;  // the edits not saved the page holds, in its sentence; empty: none
    std::function<void()> quit_asked_;  // the quit that waits for the editor's question's answer
    guint watch_ = 0;      // the channel's incoming frames
    guint out_watch_ = 0;  // room for what waits to go out
    guint drain_ = 0;      // the drain limit's check
    guint release_ = 0;
    pid_t current_ = -1;   // the process that is the window
    std::map<pid_t, std::unique_ptr<EditorProcess>> processes_;  // until reaped
    std::function<void()> close_requested_;

    std::mutex mutex_;  // guards what other threads reach
    ShellCallHandler handler_;
    std::shared_ptr<EditorChannel> channel_;
    std::map<std::uint64_t, std::function<void(PickAnswer)>> picks_;  // dialogs the editor shows
};

void RemotePicker::pick_later(const PickDialog& dialog, std::function<void(PickAnswer)> done) {
    auto shell = shell_.lock();
    if (!shell) return done(tl::unexpected(std::string(kNoEditor)));
    shell->pick_later(dialog, std::move(done));
}

PickAnswer RemotePicker::pick(const PickDialog& dialog) {
    auto answered = std::make_shared<std::promise<PickAnswer>>();
    auto answer = answered->get_future();
    pick_later(dialog, [answered](PickAnswer given) { answered->set_value(std::move(given)); });
    return answer.get();
}

}  // namespace

std::shared_ptr<ResidentShell> make_resident_shell(ResidentShellOptions options) {
    auto watch = options.watch_display_back;
    auto shell = std::make_shared<GlibResidentShell>(std::move(options));
    if (watch) {
        watch([weak = std::weak_ptr(shell)] {
            if (const auto held = weak.lock())
                (void)held->post([weak] {
                    if (const auto shell = weak.lock()) shell->display_back();
                });
        });
    }
    return shell;
}

std::filesystem::path editor_program_beside_this_one() { return program_beside_this_one("corvanel-editor"); }

}  // namespace corvanel::platform
