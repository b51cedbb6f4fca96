#include "app/program.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "actions/deck_actions.h"
#include "actions/desktop_startup.h"
#include "actions/executor.h"
#include "app/foreground.h"
#include "app/watch.h"
#include "core/startup.h"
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
#include "platform/secrets.h"
#include "platform/autostart.h"
#include "platform/color_scheme.h"
#include "render/font_cache.h"

namespace corvanel::app {

namespace {

// How long quitting waits for the decks to be cleared and switched off.
constexpr std::chrono::milliseconds kDeckStopLimit{2000};

// The session as the deck sleep rules ask for it: a lock state that can't be told counts
// as unlocked.
class DesktopSession final : public devices::SessionState {
public:
    DesktopSession(std::shared_ptr<platform::IdleTimeSource> idle, std::shared_ptr<platform::LockStateSource> lock)
        : idle_(std::move(idle)), lock_(std::move(lock)) {}
    std::optional<std::uint64_t> idle_ms() override { return idle_ ? idle_->idle_ms() : std::nullopt; }
    bool locked() override { return lock_ && lock_->locked().value_or(false); }

private:
    std::shared_ptr<platform::IdleTimeSource> idle_;
    std::shared_ptr<platform::LockStateSource> lock_;
};

// There is no editor window yet, so the set-up guide's presses reach no one.
class NoEditor final : public devices::DeckEditorEvents {
public:
    void emit_deck_press(std::uint8_t, std::uint8_t) override {}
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

int run_program(const ProgramServices& services) {
    // Imported keys whose foreign action got an equal load as that action.
    profiles::install_plugin_actions(import::plugin_action_map());
    auto stream_dock = std::make_shared<core::ProcessListStreamDockFinder>(
        std::make_shared<platform::LinuxProcesses>(services.environment));
    auto started = core::start_up(*services.folders, {services.fonts, nullptr, stream_dock});
    if (!started) {
        std::fputs(fmt::format("{}\n", started.error()).c_str(), stderr);
        return 1;
    }

    const auto& shared = started->shared;
    // The autostart entry, which start-up and the menu's autostart item keep in line with
    // the setting.
    const auto autostart = platform::make_xdg_autostart(*services.folders);
    // The key-action part of the shared state: OBS on this computer and the configured
    // ones, the live state, the action worker on the desktop and the sound thread.
    shared->action().secrets = std::make_shared<platform::KeyringSecretStore>();
    obs::install_obs_connections(*shared);
    live::install_live_state(*shared);
    actions::start_desktop_actions(*shared);
    // Hook for the window shell: the notification-area icon and menu are made here, after
    // the shared state and its threads, before the decks.

    // Simulated decks, when asked for, beside the real ones.
    std::shared_ptr<platform::HidBackend> hid = services.hid;
    std::shared_ptr<devices::sim::SimulatedDecks> simulated;
    const auto ids = devices::sim::simulated_deck_ids(services.environment->get(kSimulatedDecksVariable).value_or(""));
    if (!ids.empty()) {
        simulated = devices::sim::SimulatedDecks::start(ids, started->device_models,
                                                        started->log_folder.parent_path() / "simulated");
        hid = devices::sim::combine_hid_backends(hid, simulated);
    }

    devices::DeckServices deck_services;
    deck_services.hid = hid;
    deck_services.clock = services.clock;
    deck_services.session = std::make_shared<DesktopSession>(services.idle, services.lock);
    deck_services.actions = std::make_shared<actions::ExecutorDeckActions>(shared);
    deck_services.faces = std::make_shared<live::LiveKeyFaces>(shared);
    deck_services.obs = std::make_shared<obs::ObsDeckLink>(shared);
    deck_services.editor = std::make_shared<NoEditor>();
    deck_services.fonts = started->fonts;
    devices::start_deck_watch(shared, deck_services);
    // Then the Claude status thread, the microphone meter and the live poller.
    live::start_live_threads(shared);
    // Then one OBS client task per connection; each connects only while something uses it.
    obs::spawn_obs_clients(shared);

    // The autostart entry in line with the settings, then the update thread, the
    // foreground-program watcher and the one-second watcher.
    core::bring_autostart_in_line(*shared, *autostart);
    // Hook for updates: the update thread starts here.
    start_foreground_thread(shared,
                            {shared->action().desktop.windows, shared->action().desktop.control,
                             static_cast<std::uint32_t>(::getpid())},
                            services.clock);
    start_watcher_thread(shared, {std::make_shared<EnvironmentColorScheme>(services.environment), stream_dock},
                         services.clock);
    // Hook for the window shell: last, the editor window is shown unless "--tray" was given.

    // Until there is a notification-area menu, a quit signal stands in for its Quit item.
    // Sounds stop at once; the decks are cleared and switched off meanwhile.
    services.quit->wait();
    actions::send_sound_command(shared->action().sounds, core::SoundCommand::StopAll{});
    devices::stop_decks(*shared, kDeckStopLimit);
    // The simulated decks' pictures of their last, dark state are written before the
    // process ends.
    if (simulated) simulated->wait_for_pictures();
    return 0;
}

}  // namespace corvanel::app
