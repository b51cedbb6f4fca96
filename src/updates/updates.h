#pragma once

// Keeping the program current: the update thread's checks, the pending update and the note
// that the notification-area menu and the editor show, and installing.
//
// The program wires it once at start-up (make `UpdateServices`, then
// `start_update_thread`); the editor's `update_now` calls `install_or_check_update`, the
// menu's update items `check_for_updates_now` and `install_update`; the menu and the
// overview read `pending_update_version` and `update_note`.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/shared.h"
#include "platform/base/clock.h"
#include "platform/base/environment.h"
#include "updates/updater.h"

namespace corvanel::updates {

// Replaces the configured update endpoint when set; must be an https address.
inline constexpr const char* kUpdateUrlVariable = "CORVANEL_UPDATE_URL";

// The note texts.
inline constexpr std::string_view kNoteChecking = "Checking\u2026";
inline constexpr std::string_view kNoteUpToDate = "Up to date";
inline constexpr std::string_view kNoteCouldntCheck = "Couldn't check";
inline constexpr std::string_view kNoteCouldntInstall = "Couldn't install it";

struct UpdateServices {
    UpdaterConfig config = app_updater_config();
    UpdaterPorts ports;
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<platform::Clock> clock;
    // Runs a check off the caller's thread (the application's asynchronous runtime); when
    // empty, a thread of its own is started.
    std::function<void(std::function<void()>)> run_in_background;
    // After a failed install the decks come back, since their tasks ended on the
    // shutting-down flag. `decks_ended` runs while the flag is still set and waits until
    // those tasks are gone (the program: `devices::stop_decks`); `decks_back` runs once the
    // flag is clear and starts the decks again (the program: `devices::start_deck_watch`).
    std::function<void()> decks_ended;
    std::function<void()> decks_back;
    // After the installer started: ends the program with exit code 0.
    std::function<void()> end_program;
};

// The real services: `https` (the program's: transfers in the helper process), real
// processes, the temporary folder (temporary_files_folder for programs: $TMPDIR when no
// other user can change it and programs may run from it).
std::shared_ptr<UpdateServices> real_update_services(std::shared_ptr<const platform::Environment> environment,
                                                     std::shared_ptr<platform::Clock> clock,
                                                     std::shared_ptr<platform::HttpsClient> https);

// The pending update's version text; none when nothing is pending.
std::optional<std::string> pending_update_version(core::UpdateState& state);
// The note; none when it is empty.
std::optional<std::string> update_note(core::UpdateState& state);

// One check, recorded in the update state, the log and a "changed" event. Blocks until
// it is done; every wait in it is bounded by the configured time-outs.
void check_for_update(core::Shared& shared, const UpdateServices& services);

// Starts a check in the background and returns at once.
void spawn_update_check(std::shared_ptr<core::Shared> shared, std::shared_ptr<const UpdateServices> services);

// The update item and `update_now`: installs the pending update, or starts a check when
// nothing is pending. An install darkens the decks, waits 400 ms and starts the
// installer; on success `end_program` runs. A failed install keeps the program running
// and brings the decks back.
void install_or_check_update(const std::shared_ptr<core::Shared>& shared,
                             const std::shared_ptr<const UpdateServices>& services);

// The menu's two update items, each of which does only what it said when the user read it:
// "Check for updates" starts a check as above, unless an update is pending by now (a check
// found it already); "Restart to update to {version}" installs the pending update only when
// it is still that version.
void check_for_updates_now(const std::shared_ptr<core::Shared>& shared,
                           const std::shared_ptr<const UpdateServices>& services);
void install_update(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<const UpdateServices>& services,
                    std::string_view version);

// The update thread's body: a check 60 s after it starts while automatic updates are on,
// then every 6 hours. Returns only when `stop` is requested (tests); the program never
// asks.
void run_update_thread(core::Shared& shared, const UpdateServices& services, std::stop_token stop);

// Starts the update thread; it runs until the program ends.
void start_update_thread(std::shared_ptr<core::Shared> shared,
                         std::shared_ptr<const UpdateServices> services);

}  // namespace corvanel::updates
