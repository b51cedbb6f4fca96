#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/signal.h"
#include "core/settings.h"
#include "core/sound_command.h"
#include "core/update_record.h"
#include "platform/base/clock.h"
#include "platform/base/file_writer.h"
#include "platform/desktop/desktop.h"
#include "platform/process/processes.h"
#include "platform/base/secrets.h"
#include "profiles/records.h"

namespace corvanel::devices {
struct DeviceDef;
}
namespace corvanel::obs {
struct ObsConnection;
}
namespace corvanel::live {
struct LiveState;
}
namespace corvanel::actions {
struct Playback;
}

namespace corvanel::core {

// What a change needs of the window shell. The shell implements it; tests record it.
class ChangeOutlet {
public:
    virtual ~ChangeOutlet() = default;
    // Sends the event "changed" with a null payload to the editor window "main". A failed
    // emission (the page isn't loaded) is ignored.
    virtual void emit_changed_event() = 0;
    // Has the notification-area menu rebuilt on the event-loop thread: before returning
    // when called on that thread, queued otherwise. A refused request is ignored.
    virtual void refresh_tray() = 0;
};

// The fixed paths, set at start-up and never changed.
struct SharedPaths {
    std::filesystem::path data_folder;
    std::filesystem::path profiles_folder;
    std::filesystem::path devices_folder;
    std::filesystem::path settings_file;

    // The paths of a data folder: its "profiles", "devices" and "settings.json".
    static SharedPaths in(const std::filesystem::path& data_folder);
};

// The five generation signals. Every deck task waits on all of them; only the redraw
// signal goes with the "changed" event.
struct SharedSignals {
    std::shared_ptr<base::GenerationSignal> redraw = base::new_redraw_signal();
    std::shared_ptr<base::GenerationSignal> obs = base::new_redraw_signal();
    std::shared_ptr<base::GenerationSignal> sound = base::new_redraw_signal();
    std::shared_ptr<base::GenerationSignal> mic = base::new_redraw_signal();
    std::shared_ptr<base::GenerationSignal> claude = base::new_redraw_signal();
};

// Everything under the main lock.
struct MainBlock {
    std::vector<profiles::Profile> profile_list;  // the profiles in memory, in load order
    // Counts the changes made to profile_list and its files, reloads included. A reload of
    // the profiles folder that saw it move while reading reads again, so it never puts back
    // a profile a save, a delete or a later reload has just replaced.
    std::uint64_t profile_edits = 0;
    // The deck models, built-in and from the devices folder. The records are defined by the
    // deck layer above this library; here they are only held.
    std::vector<std::shared_ptr<const devices::DeviceDef>> device_models;
    std::vector<std::string> model_errors;      // problems of the last deck model load
    std::vector<std::string> profile_messages;  // messages of the last profile load
    // The settings values.
    std::vector<ObsHost> obs_hosts;
    std::map<std::string, std::string> showing;  // deck model id -> profile the user chose
    std::uint32_t sleep_minutes = 0;
    bool start_with_windows = true;
    bool auto_update = true;
    bool sleep_when_locked = true;
    std::uint8_t brightness = 60;
    // Found at start-up: the Stream Dock app's program file name while it runs.
    std::optional<std::string> stream_dock_exe;
    // The deck the editor's set-up guide is testing.
    std::optional<std::string> deck_test_target;
    std::map<std::string, std::string> connected_decks;  // "{model id}:{serial}" -> display name
    std::map<std::string, std::string> front_choice;  // model id -> profile the program in front brought up
    std::map<std::string, std::string> front_match;   // model id -> the foreground watcher's last match
    bool shutting_down = false;

    // The profile that decks of `model` show: the one the program in front brought up,
    // else the one the user chose, else the model's first; none when the list holds no
    // profile of the model. Names that no longer exist are passed over. The caller holds
    // the main lock.
    const profiles::Profile* shown_profile(std::string_view model) const;

    // Takes the values of a settings record.
    void apply(const Settings& settings);
    // The settings record of the current values.
    Settings settings() const;
};

// The key-action and live-data part: what the action executor, the live faces and the
// OBS link work on. Each member has a lock of its own, never held together with another.
//
// Start-up fills the senders, the OBS connection list and the live state before any deck,
// editor command or worker thread uses them ("actions/executor.h", "obs/connection.h",
// "live/live_state.h"). Until then a sender refuses every message and the list is empty.
struct ActionContext {
    std::shared_ptr<base::GenerationSignal> sound_signal;
    std::shared_ptr<base::GenerationSignal> obs_signal;
    std::shared_ptr<base::GenerationSignal> mic_signal;
    std::shared_ptr<base::GenerationSignal> claude_signal;
    base::Sender<profiles::Action> jobs;  // to the action worker thread
    base::Sender<SoundCommand> sounds;    // to the sound thread
    // The sounds playing now by file, shared by the sound thread and the sound keys' faces.
    std::shared_ptr<base::Guarded<std::map<std::string, std::vector<actions::Playback>>>> playing_sounds;
    // The OBS connections, the one for OBS on this computer (empty name) first.
    base::Guarded<std::vector<std::shared_ptr<obs::ObsConnection>>> obs_connections;
    // The live samples and the demand stamps of the live keys. The record is defined by
    // the live-data library above this one.
    std::shared_ptr<live::LiveState> live;
    base::Guarded<std::map<std::string, std::int64_t>> counters;  // cache of the counters folder
    // Cache of the clips folder: a slot's kept text, or none when it holds nothing.
    base::Guarded<std::map<std::string, std::optional<std::string>>> clips;
    std::filesystem::path data_folder;
    // The clock and the other programs the executor and the live faces reach. Tests
    // replace them before anything runs.
    std::shared_ptr<platform::Clock> clock{std::shared_ptr<platform::Clock>{}, &platform::system_clock()};
    std::shared_ptr<platform::Processes> processes = std::make_shared<platform::LinuxProcesses>();
    // OBS passwords; start-up puts the desktop keyring here.
    std::shared_ptr<platform::SecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    // The desktop: input, windows, the clipboard and the input watch. Start-up puts the
    // real services here; tests put fakes. Members left empty make their actions fail.
    platform::Desktop desktop;
};

// The update state shared with the update thread ("updates/updates.h"). The order of
// locks is the main lock, then pending, then note.
struct UpdateState {
    base::Guarded<std::optional<PendingUpdate>> pending;  // the downloaded release the update item installs
    base::Guarded<std::optional<std::string>> note;       // "Checking…", "Up to date", ...
};

class Shared;

// Holds the main lock and gives access to the main block. Ends the hold when destroyed.
class MainGuard {
public:
    MainGuard(MainGuard&& other) noexcept;
    MainGuard& operator=(MainGuard&&) = delete;
    MainGuard(const MainGuard&) = delete;
    MainGuard& operator=(const MainGuard&) = delete;
    ~MainGuard();

    MainBlock& operator*() const { return *block_; }
    MainBlock* operator->() const { return block_; }

private:
    friend class Shared;
    explicit MainGuard(Shared& shared);

    Shared* shared_;
    MainBlock* block_;
    std::unique_lock<std::mutex> lock_;
};

// The program's one application-wide state object, made once at start-up and shared by
// every thread, task and handler that needs application state.
//
// Take the main lock briefly: copy what you need, release it, then work, log or emit.
// The lock is not re-entrant, and nothing may notify or emit while holding it.
class Shared {
public:
    // `files`: the writer of the program's own files; none: the process's one, on the
    // computer's disk and clock, which logs what fails.
    Shared(SharedPaths paths, SharedSignals signals, MainBlock main, std::shared_ptr<ChangeOutlet> shell,
           std::shared_ptr<platform::FileWriter> files = {});
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const SharedPaths& paths() const { return paths_; }
    // The change signal of the decks, bumped by `notify_changed` and the watchers.
    base::GenerationSignal& redraw_signal() const { return *redraw_signal_; }
    const std::shared_ptr<base::GenerationSignal>& redraw_signal_ptr() const { return redraw_signal_; }
    // Bumped when the decks' 1 s tick (sleep check, live refresh, minute check) is due at
    // once because something it reads changed without time passing: the sleep settings, the
    // session's lock state where the session tells of its changes, or the system time.
    base::GenerationSignal& tick_signal() const { return *tick_signal_; }
    ChangeOutlet& shell() const { return *shell_; }
    // Writes the program's own files (the settings, the profiles, the stores) off the threads
    // that ask: a deck, the loop, the start and the quit never wait on the disk.
    platform::FileWriter& files() const { return *files_; }

    ActionContext& action() { return action_; }
    UpdateState& update() { return update_; }

    // Takes the main lock.
    MainGuard lock();
    // True when the calling thread holds the main lock.
    bool main_lock_held_here() const;

private:
    friend class MainGuard;

    const SharedPaths paths_;
    const std::shared_ptr<base::GenerationSignal> redraw_signal_;
    const std::shared_ptr<base::GenerationSignal> tick_signal_ = base::GenerationSignal::create();
    const std::shared_ptr<ChangeOutlet> shell_;
    const std::shared_ptr<platform::FileWriter> files_;
    ActionContext action_;
    UpdateState update_;

    std::mutex main_mutex_;
    std::atomic<std::thread::id> main_owner_{};
    MainBlock main_;
};

// Tells the decks (through the redraw signal), the editor page and the notification-area
// menu that something changed. Never call it while holding the main lock.
void notify_changed(Shared& shared);

// Tells the editor page and the notification-area menu only. Never call it while holding
// the main lock: on the event-loop thread the menu is rebuilt at once, under that lock.
void emit_changed(Shared& shared);

}  // namespace corvanel::core
