#include "app/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "actions/deck_actions.h"
#include "actions/desktop_startup.h"
#include "actions/executor.h"
#include "app/editor_link.h"
#include "app/foreground.h"
#include "app/watch.h"
#include "actions/recorder.h"
#include "app/menu_events.h"
#include "app/shell_outlet.h"
#include "log/log.h"
#include "app/startup.h"
#include "commands/dispatcher.h"
#include "commands/events.h"
#include "commands/theme_commands.h"
#include "import/quit_stream_dock.h"
#include "import/services.h"
#include "updates/updates.h"
#include "devices/deck_runtime.h"
#include "devices/deck_services.h"
#include "devices/sim/simulated_decks.h"
#include "import/plugin_actions.h"
#include "live/key_faces.h"
#include "live/live_threads.h"
#include "live/live_state.h"
#include "obs/connection.h"
#include "obs/deck_obs.h"
#include "obs/session.h"
#include "platform/base/secrets.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/color_scheme.h"
#include "platform/base/fresh_folder.h"
#include "platform/base/file_writer.h"
#include "platform/base/files.h"
#include "platform/base/thread_name.h"
#include "platform/https/https.h"
#include "platform/process/processes.h"
#include "render/font_cache.h"
#include "render/icons/theme_list.h"

namespace corvanel::app {

namespace {

// How long quitting waits at most for the decks to be cleared and switched off: long enough
// for a deck still drawing its first page on a busy machine to finish and go dark.
constexpr std::chrono::milliseconds kDeckStopLimit{10000};
// The pause between the quit item and the end of the event loop, in which the decks and
// the sound thread do their last work.
constexpr std::chrono::milliseconds kQuitPause{400};

// How long quitting may take before the program is ended whatever holds it up: the pause
// and the decks' own limit, with room to spare; the files still being written have what the
// decks leave of it, up to their own limit.
constexpr std::chrono::milliseconds kQuitDeadline{20000};
// How long a request to quit waits for the event loop to take it before it is taken where
// the program stands: a start held by a disk or a folder never gets to the loop.
constexpr std::chrono::milliseconds kLoopTakesQuitLimit{1000};
// How long a forced end waits for the decks to be cleared, where their threads still answer.
constexpr std::chrono::milliseconds kForcedDeckLimit{2000};
// How long quitting waits for the files still being written once the decks are dark, and how
// long it waits on a write that doesn't get on (a disk that stopped answering): a job of many
// files gets on as each of its files is written.
constexpr std::chrono::milliseconds kQuitWriteLimit{8000};
constexpr std::chrono::milliseconds kQuitWriteStall{3000};

// How long quitting waits for the simulated decks' pictures of their last, dark state: they
// are written with a flush to the disk, and a disk that holds them holds nothing more.
constexpr std::chrono::milliseconds kSimulatedPicturesLimit{2000};

// How long a forced end waits for the private temporary folders to be removed.
constexpr std::chrono::milliseconds kForcedRemovalLimit{1000};

// Starts `work` on a thread of its own that no one joins (the forced end's); gives the flag
// it sets when it has finished, or none when no thread could be had.
std::shared_ptr<std::atomic<bool>> start_detached(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        platform::named_thread("forced end", [work = std::move(work), done] {
            work();
            *done = true;
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return done;
}

// Waits until every started work has finished or `limit` has passed.
void wait_bounded(std::initializer_list<std::shared_ptr<std::atomic<bool>>> works, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto finished = [&] {
        return std::all_of(works.begin(), works.end(), [](const auto& done) { return !done || *done; });
    };
    while (!finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits a bounded while for the simulated decks' last pictures, when there are simulated decks.
void wait_for_simulated_pictures(const std::shared_ptr<devices::sim::SimulatedDecks>& simulated) {
    if (simulated && !simulated->wait_for_pictures(kSimulatedPicturesLimit))
        log::write_log_line(fmt::format("The simulated decks' last pictures weren't written within {} seconds",
                                        std::chrono::duration_cast<std::chrono::seconds>(kSimulatedPicturesLimit).count()));
}

// Logs each file whose write hasn't finished, as the program ends without it.
void log_unfinished_writes(const core::Shared& shared) {
    for (const auto& file : shared.files().unfinished())
        log::write_log_line(fmt::format("Corvanel ended before {} was saved", file));
}

// Ends the process at once, whatever the loop or any lock is doing: only threads of its own
// wait, each for a bounded while, for the line in the log (and the files left unwritten; for a
// forced end, on the error output too) and for the decks, when there are any yet, to go dark,
// and then for the program's private temporary folders to be removed (any of them may be held
// by what is stuck). A forced end gives exit code 1; a quit the loop didn't take (a start that
// is held) gives 0 when every deck the program had started went dark in time, 1 otherwise.
enum class Ending { forced, loop_held };
[[noreturn]] void end_now(std::string line, const std::shared_ptr<core::Shared>& shared,
                          const std::shared_ptr<devices::sim::SimulatedDecks>& simulated,
                          Ending ending = Ending::forced) {
    const bool forced = ending == Ending::forced;
    const auto logged = start_detached([line, shared, forced] {
        log::write_log_line(line);
        if (shared) log_unfinished_writes(*shared);
        if (forced) std::fputs((line + "\n").c_str(), stderr);
        (void)log::flush_log(log::kLastLinesWait);
    });
    // Decks set going have the quit's own while to go dark unless the end is forced: then
    // they may be what holds it up.
    const auto deck_limit = forced ? kForcedDeckLimit : kDeckStopLimit;
    auto stopped = std::make_shared<std::atomic<bool>>(shared == nullptr);
    std::shared_ptr<std::atomic<bool>> dark;
    if (shared) {
        dark = start_detached([shared, simulated, stopped, deck_limit] {
            *stopped = devices::stop_decks(*shared, deck_limit);
            wait_for_simulated_pictures(simulated);
        });
    }
    wait_bounded({logged, dark}, deck_limit + kQuitPause);
    const bool clean = !forced && *stopped && (!dark || *dark);
    // After the decks, whose last pictures are written into the state folder.
    wait_bounded({start_detached(platform::remove_private_temp_folders)}, kForcedRemovalLimit);
    std::_Exit(clean ? 0 : 1);
}

// A quit that goes ahead while the page holds edits the program refused to save: the log
// says which, as the page told them.
void log_lost_edits(const platform::EditorWindow& window) {
    const auto lost = window.unsaved_edits();
    if (!lost.empty()) log::write_log_line(fmt::format("Quitting without the changes the page couldn't save: {}", lost));
}

// The deadline of quitting: armed by the first request to quit, whatever made it (the
// menu, a signal, an update being installed), and never disarmed; once it has passed, the
// program ends whatever holds it up.
class QuitDeadline {
public:
    void arm() {
        {
            std::lock_guard lock(mutex_);
            if (at_) return;
            at_ = std::chrono::steady_clock::now() + kQuitDeadline;
        }
        armed_.notify_all();
    }

    // Blocks until the deadline was armed and has passed.
    void wait_until_passed() {
        std::unique_lock lock(mutex_);
        armed_.wait(lock, [&] { return at_.has_value(); });
        while (std::chrono::steady_clock::now() < *at_) armed_.wait_until(lock, *at_);
    }

private:
    std::mutex mutex_;
    std::condition_variable armed_;
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// Where a request to quit goes, from the first moment of the start on. It is posted to the
// event loop, which runs it once the start is done; what the quit needs there (the shared
// state, the menu's handlers) is handed over as the start makes it. A start that is held up
// (a disk or a folder that doesn't answer) never gets to the loop: then the request is
// taken away from the loop, and the program ends where it stands.
class QuitPath {
public:
    void shared_made(std::shared_ptr<core::Shared> shared) {
        std::lock_guard lock(mutex_);
        shared_ = std::move(shared);
    }
    void simulated_made(std::shared_ptr<devices::sim::SimulatedDecks> simulated) {
        std::lock_guard lock(mutex_);
        simulated_ = std::move(simulated);
    }
    void hooks_made(MenuHooks hooks) {
        std::lock_guard lock(mutex_);
        hooks_ = std::move(hooks);
    }

    // On the loop thread: the menu's Quit path, unless the request was taken away from it.
    void run_on_loop(const std::string& name, const platform::EditorWindow& window) {
        std::shared_ptr<core::Shared> shared;
        MenuHooks hooks;
        {
            std::lock_guard lock(mutex_);
            if (taken_) return;
            taken_ = true;
            shared = shared_;
            hooks = hooks_;
        }
        log::write_log_line(fmt::format("{} received", name));
        log_lost_edits(window);
        if (shared) on_menu_event(*shared, hooks, "quit");
    }

    // Away from the loop, once the loop had its while to take the request: ends the program
    // when it didn't.
    void end_unless_taken(const std::string& name) {
        std::shared_ptr<core::Shared> shared;
        std::shared_ptr<devices::sim::SimulatedDecks> simulated;
        {
            std::lock_guard lock(mutex_);
            if (taken_) return;
            taken_ = true;
            shared = shared_;
            simulated = simulated_;
        }
        end_now(fmt::format("{} received", name), shared, simulated, Ending::loop_held);
    }

    // Sets the decks going with `start`, unless the quit was taken away from the loop: then
    // the decks stay as they are, and the calling thread waits for the end.
    void start_decks(const std::function<void()>& start) {
        std::unique_lock lock(mutex_);
        if (!taken_) {
            start();
            return;
        }
        lock.unlock();
        std::promise<void>().get_future().wait();
    }

    // The loop has returned: the program is ending on its own way.
    void loop_ended() {
        std::lock_guard lock(mutex_);
        taken_ = true;
    }

    [[noreturn]] void end_forced(const std::string& line) {
        std::shared_ptr<core::Shared> shared;
        std::shared_ptr<devices::sim::SimulatedDecks> simulated;
        {
            std::lock_guard lock(mutex_);
            shared = shared_;
            simulated = simulated_;
        }
        end_now(line, shared, simulated);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<core::Shared> shared_;
    std::shared_ptr<devices::sim::SimulatedDecks> simulated_;
    MenuHooks hooks_;
    bool taken_ = false;
};

// Makes the decks' 1 s tick due at once, while the shared state lives.
std::function<void()> tick_now(const std::shared_ptr<core::Shared>& shared) {
    return [weak = std::weak_ptr<core::Shared>(shared)] {
        if (auto live = weak.lock()) live->tick_signal().bump();
    };
}

// The session as the deck sleep rules ask for it: the idle time's and the lock state's last
// answers (asked for on the keeper's and the lock state source's threads, never on a deck's);
// a lock state that can't be told counts as unlocked. Where the lock state tells of its
// changes, each one makes the decks' tick due; so does an idle time answer that can change
// their minds, and a resume from sleep.
class DesktopSession final : public devices::SessionState {
public:
    DesktopSession(std::shared_ptr<platform::IdleTimeSource> idle, std::shared_ptr<platform::LockStateSource> lock,
                   const std::shared_ptr<platform::Clock>& clock, const std::shared_ptr<core::Shared>& shared)
        : lock_(std::move(lock)) {
        if (idle) {
            idle_ = std::make_unique<platform::IdleTimeKeeper>(std::move(idle), clock);
            idle_->tell_answers(tick_now(shared));
        }
        if (!lock_) return;
        tells_ = lock_->watch_changes(tick_now(shared));
        lock_->watch_resumes([resumes = resumes_, tick = tick_now(shared)] {
            ++*resumes;
            tick();
        });
    }
    std::optional<platform::IdleTime> idle_time() override {
        return idle_ ? idle_->idle_time() : std::nullopt;
    }
    void tell_when_fresh() override {
        if (idle_) idle_->tell_when_fresh();
    }
    bool locked() override { return lock_ && lock_->locked().value_or(false); }
    bool tells_lock_changes() override { return tells_; }
    std::uint64_t resumes() override { return resumes_->load(); }

private:
    std::unique_ptr<platform::IdleTimeKeeper> idle_;
    std::shared_ptr<platform::LockStateSource> lock_;
    bool tells_ = false;
    const std::shared_ptr<std::atomic<std::uint64_t>> resumes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The desktop's light or dark mode, keeping the environment it reads alive.
class EnvironmentColorScheme final : public platform::ColorSchemeSource {
public:
    explicit EnvironmentColorScheme(std::shared_ptr<const platform::Environment> env)
        : env_(std::move(env)), scheme_(*env_) {}
    platform::ColorScheme color_scheme() const override { return scheme_.color_scheme(); }

private:
    std::shared_ptr<const platform::Environment> env_;
    platform::DesktopColorScheme scheme_;
};

}  // namespace

bool starts_in_tray(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), kTrayArgument) != arguments.end();
}

int run_program(const ProgramServices& services) {
    const auto shell = services.shell;
    // SIGINT, SIGTERM and SIGHUP are answered from here on, before anything of the start can
    // wait on a disk or a folder: each takes the menu's Quit path on the event loop, or, when
    // the loop hasn't taken it a second later (a start held up), ends the program where it
    // stands. A second one, or a quit (of any kind) that hasn't ended the program by the
    // deadline, ends it whatever holds it up: also once the loop has returned, until the
    // process is gone.
    const auto deadline = std::make_shared<QuitDeadline>();
    const auto quitting = std::make_shared<QuitPath>();
    platform::named_thread("quit", [quit = services.quit, shell, quitting, deadline] {
        const auto name = quit->wait();
        deadline->arm();
        (void)shell->post([quitting, name, shell] { quitting->run_on_loop(name, *shell); });
        if (const auto again = quit->wait_for(kLoopTakesQuitLimit))
            quitting->end_forced(fmt::format("{} received again: Corvanel ends now", *again));
        quitting->end_unless_taken(name);
        const auto again = quit->wait();
        quitting->end_forced(fmt::format("{} received again: Corvanel ends now", again));
    }).detach();
    platform::named_thread("quit deadline", [quitting, deadline] {
        deadline->wait_until_passed();
        quitting->end_forced("Quitting took too long: Corvanel ends now");
    }).detach();

    auto outlet = std::make_shared<ShellOutlet>(shell);
    // Imported keys whose foreign action got an equal load as that action.
    profiles::install_plugin_actions(import::plugin_action_map());
    auto stream_dock = std::make_shared<core::ProcessListStreamDockFinder>(
        std::make_shared<platform::LinuxProcesses>(services.environment));
    auto started = start_up(*services.folders, {services.fonts, outlet, stream_dock, nullptr});
    if (!started) {
        std::fputs(fmt::format("{}\n", started.error()).c_str(), stderr);
        return 1;
    }

    if (started->no_log) std::fputs(fmt::format("{}; Corvanel runs without a log\n", *started->no_log).c_str(), stderr);
    // The state folder holds the log, the tray icon's picture and the simulated decks'
    // files; when another user could change it, those go to a private folder of their own.
    std::optional<platform::PrivateTempFolder> private_state;
    std::filesystem::path state_folder = started->log_folder.parent_path();
    if (started->no_log) {
        auto made = platform::PrivateTempFolder::make(platform::temporary_files_folder(*services.environment),
                                                      "corvanel-state-");
        if (!made) {
            std::fputs(fmt::format("{}\n", made.error()).c_str(), stderr);
            return 1;
        }
        private_state.emplace(std::move(*made));
        state_folder = private_state->path();
    }

    const auto& shared = started->shared;
    // A theme rename the last run didn't live to finish is finished on the file writer: the
    // profiles on it follow the name the theme has.
    shared->files().run("the profiles of a renamed theme", [shared]() -> platform::WriteOutcome {
        commands::resume_theme_rename(*shared);
        return {};
    });
    quitting->shared_made(shared);
    // The autostart entry, which start-up and the menu's autostart item keep in line with
    // the setting.
    const auto autostart = platform::make_xdg_autostart(*services.folders);
    // The icon's picture is written by the file writer, its folder made first: the start
    // doesn't wait for the disk.
    const platform::WriteAway write_away = [shared](std::filesystem::path target, std::string bytes,
                                                    std::function<void()> written) {
        platform::FileWriter::Options options;
        options.prepare = [folder = target.parent_path()] { return platform::make_store_folder(folder); };
        options.done = [written = std::move(written)](const platform::WriteOutcome& outcome) {
            if (outcome) written();
        };
        shared->files().replace(std::move(target), std::move(bytes), std::move(options));
    };
    // The key-action part of the shared state: OBS on this computer and the configured
    // ones, the live state, the action worker on the desktop and the sound thread.
    shared->action().secrets = std::make_shared<platform::KeyringSecretStore>();
    obs::install_obs_connections(*shared);
    live::install_live_state(*shared);
    actions::start_desktop_actions(*shared);
    // Simulated decks, when asked for, beside the real ones.
    std::shared_ptr<platform::HidBackend> hid = services.hid;
    std::shared_ptr<devices::sim::SimulatedDecks> simulated;
    const auto ids = devices::sim::simulated_deck_ids(services.environment->get(kSimulatedDecksVariable).value_or(""));
    if (!ids.empty()) {
        simulated = devices::sim::SimulatedDecks::start(ids, started->device_models,
                                                        state_folder / "simulated");
        hid = devices::sim::combine_hid_backends(hid, simulated);
        quitting->simulated_made(simulated);
    }

    // The notification-area icon with its menu; the menu is rebuilt on every change.
    auto made_tray = services.make_tray(state_folder, write_away);
    if (!made_tray) {
        std::fputs(fmt::format("{}\n", made_tray.error()).c_str(), stderr);
        return 1;
    }
    std::shared_ptr<platform::Tray> tray = std::move(*made_tray);
    const PendingUpdateVersion pending = [shared] { return updates::pending_update_version(shared->update()); };
    if (auto first = refresh_tray(*shared, *tray, pending); !first) {
        std::fputs(fmt::format("{}\n", first.error()).c_str(), stderr);
        return 1;
    }
    outlet->set_tray_refresher([weak = std::weak_ptr<core::Shared>(shared), tray, pending] {
        if (auto live = weak.lock()) (void)refresh_tray(*live, *tray, pending);
    });

    // Updates: checked in the background; an install ends the program, and a failed one
    // brings the decks back.
    auto update_services = updates::real_update_services(
        services.environment, services.clock,
        std::make_shared<platform::HelperHttpsClient>(platform::fetch_program_beside_this_one()));

    MenuHooks hooks;
    hooks.show_main_window = [shell] { shell->show_main(); };
    hooks.set_autostart = [shared, autostart](bool on) { set_autostart_entry(*shared, autostart, on); };
    hooks.check_for_updates = [shared, update_services] { updates::check_for_updates_now(shared, update_services); };
    hooks.install_update = [shared, update_services](const std::string& version) {
        updates::install_update(shared, update_services, version);
    };
    hooks.quit_stream_dock = [shared, environment = services.environment] {
        import::spawn_quit_stream_dock(shared, import::import_services_of(*shared, environment));
    };
    devices::DeckServices deck_services;
    deck_services.hid = hid;
    deck_services.clock = services.clock;
    deck_services.session = std::make_shared<DesktopSession>(services.idle, services.lock, services.clock, shared);
    // A set system time may have passed the minute a time trigger waits for.
    if (services.watch_time_sets) (void)services.watch_time_sets(tick_now(shared));
    deck_services.actions = std::make_shared<actions::ExecutorDeckActions>(shared);
    deck_services.faces = std::make_shared<live::LiveKeyFaces>(shared);
    deck_services.obs = std::make_shared<obs::ObsDeckLink>(shared);
    deck_services.editor = std::make_shared<commands::EditorDeckEvents>(shell);
    deck_services.fonts = started->fonts;
    // Not once a quit has been taken where the start stood: it is ending the program, and the
    // decks it found stopped stay so.
    quitting->start_decks([&] { devices::start_deck_watch(shared, deck_services); });
    update_services->decks_ended = [shared] { devices::stop_decks(*shared, kDeckStopLimit); };
    update_services->decks_back = [shared, deck_services] { devices::start_deck_watch(shared, deck_services); };
    // From the first request to quit on, the program ends by the deadline however it gets
    // there (see above).
    update_services->end_program = [shell, deadline] {
        deadline->arm();
        (void)shell->post([shell] { (void)shell->quit(0); });
    };
    // Then the Claude status thread, the microphone meter and the live poller.
    live::start_live_threads(shared);
    // Then one OBS client task per connection; each connects only while something uses it.
    obs::spawn_obs_clients(shared);

    // The autostart entry in line with the settings, then the update thread, the
    // foreground-program watcher and the one-second watcher.
    bring_autostart_in_line(*shared, autostart);
    updates::start_update_thread(shared, update_services);
    start_foreground_thread(shared,
                            {shared->action().desktop.windows, shared->action().desktop.control,
                             platform::this_process_id()},
                            services.clock);
    start_watcher_thread(shared,
                         {std::make_shared<EnvironmentColorScheme>(services.environment), stream_dock,
                          platform::make_inotify_folder_watch, icons::kept_color_scheme()},
                         services.clock);
    // After the quit item: the pause, then the decks are waited for (each clears its
    // keys and switches its screen off) and the simulated decks' pictures of their last,
    // dark state are written (2 s at most) before the loop ends.
    hooks.finish_quit = [shell, shared, simulated, deadline, clock = services.clock] {
        deadline->arm();
        platform::named_thread("quitting", [shell, shared, simulated, clock] {
            clock->sleep_for(kQuitPause);
            devices::stop_decks(*shared, kDeckStopLimit);
            // The decks are dark: the files still being written have until the limit, as long
            // as the disk gets on with them; the simulated decks' pictures are written
            // meanwhile, and their wait counts within it.
            const auto files_until = clock->monotonic_now() + kQuitWriteLimit;
            wait_for_simulated_pictures(simulated);
            if (!shared->files().settle(kQuitWriteStall, files_until)) log_unfinished_writes(*shared);
            shell->quit(0);
        }).detach();
    };
    // The menu's Quit asks first while the page holds edits the program refused to save
    // (the editor window shows the question); what a quit then loses is logged.
    hooks.ask_before_quit = [shell, deadline](std::function<void()> quit) {
        shell->quit_after_asking([shell, deadline, quit = std::move(quit)] {
            deadline->arm();
            log_lost_edits(*shell);
            quit();
        });
    };
    // Without a question to ask, the menu's Quit arms the deadline before anything of it
    // runs, so that nothing it may wait on (the log line comes first) can hold the program up
    // for longer; with one, the deadline waits for the user's answer.
    tray->set_chosen_handler([shared, hooks, deadline, shell](const std::string& id) {
        if (id == "quit" && shell->unsaved_edits().empty()) deadline->arm();
        on_menu_event(*shared, hooks, id);
    });

    // The editor page's calls, and its window's close button.
    const auto editor_context = make_editor_context(
        shared, {shell, shell, &deck_services, services.environment, services.fonts, services.picker, update_services});
    shell->set_call_handler(commands::make_call_handler(editor_context));
    shell->set_close_requested([editor_context] { commands::editor_window_closed(*editor_context); });

    // A quit signal (one that came during the start runs now, on the loop) takes the menu's
    // Quit path without its question: nobody may be there to answer it, so what it loses is
    // logged.
    MenuHooks unasked = hooks;
    unasked.ask_before_quit = nullptr;
    quitting->hooks_made(std::move(unasked));

    if (!starts_in_tray(services.arguments)) shell->show_main();
    const int exit_code = shell->run();
    quitting->loop_ended();

    // The handlers hold the shared state, which holds the shell and the icon: let go.
    tray->set_chosen_handler(nullptr);
    outlet->set_tray_refresher(nullptr);
    shell->set_call_handler(nullptr);
    shell->set_close_requested(nullptr);
    return exit_code;
}

}  // namespace corvanel::app
