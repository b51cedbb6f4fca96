/*
 * Runs update checks and installs over one shared update state. A check reads the manifest,
 * downloads a newer release's installer and ends in one of three outcomes, which a single function
 * writes to the pending update, the note and the log. An install takes the pending update out of
 * that state, darkens the decks and starts the installer, then either ends the program or brings
 * the decks back. The timer thread, the menu and the editor can enter these paths at the same
 * time, so the locks on the pending update and the note decide who wins.
 */
#include "updates/updates.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <variant>

#include "json/utf8.h"
#include "log/log.h"
#include "platform/base/fresh_folder.h"
#include "platform/base/thread_name.h"
#include "platform/process/processes.h"

namespace corvanel::updates {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 60s;
constexpr auto kCheckInterval = std::chrono::hours(6);
// A fixed pause between telling the decks to end and starting the installer; nothing reports back
// that they are dark.
constexpr auto kDeckDarkPause = 400ms;
constexpr std::string_view kOutOfMemory = "There wasn't enough memory for the update";

// The text goes to the log only; the note shows a fixed sentence instead.
struct Failed {
    std::string text;
};
// Also the outcome when the newer release is already pending, so it doesn't always mean "up to
// date".
struct NothingNew {};
using Outcome = std::variant<Failed, NothingNew, core::PendingUpdate>;

// The empty owner makes this a shared_ptr that only holds the address, so the last copy going away
// doesn't delete the clock.
std::shared_ptr<platform::Clock> system_clock_ptr() {
    return std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
}

// Stops at the first step that fails. No lock on the update state is held during the download, so
// the menu can go on reading it.
Outcome run_check(core::Shared& shared, const UpdateServices& services) {
    std::optional<std::string> endpoint;
    // A value that isn't valid UTF-8 counts as unset, and the configured endpoint stays.
    if (auto value = services.environment ? services.environment->get(kUpdateUrlVariable) : std::nullopt;
        value && json::is_valid_utf8(*value)) {
        if (!platform::url_scheme(*value)) return Failed{"Bad CORVANEL_UPDATE_URL"};
        endpoint = std::move(*value);
    }
    auto updater = Updater::make(services.config, std::move(endpoint), services.ports);
    if (!updater) return Failed{updater.error()};
    auto found = updater->check();
    if (!found) return Failed{found.error()};
    // An expected around an optional: the test above asks whether the check worked, this one
    // whether it found anything.
    if (!*found) return NothingNew{};
    // Spares a second download of an installer that still waits for the user. With 1.6.0 pending,
    // an offer of 1.6.0 ends here, while 1.7.0 goes on and replaces it.
    if (pending_update_version(shared.update()) == (*found)->version) return NothingNew{};
    auto installer = updater->download(**found);
    if (!installer) return Failed{installer.error()};
    return core::PendingUpdate{std::move(**found), std::move(*installer)};
}

void record_outcome(core::Shared& shared, Outcome outcome) {
    {
        // Both locks are held to the end of the block, so the two values change together. Code
        // that needs both must take pending first, or two threads could wait for each other.
        auto pending = shared.update().pending.lock();
        auto note = shared.update().note.lock();
        // A failed check leaves an update that is already pending in place.
        if (auto* failed = std::get_if<Failed>(&outcome)) {
            log::write_log_line(fmt::format("Couldn't check for updates: {}", failed->text));
            *note = std::string(kNoteCouldntCheck);
        } else if (std::holds_alternative<NothingNew>(outcome)) {
            if (!pending->has_value()) *note = std::string(kNoteUpToDate);
        } else {
            auto& update = std::get<core::PendingUpdate>(outcome);
            log::write_log_line(
                fmt::format("Corvanel {} downloaded; it installs from the tray", update.record.version));
            *pending = std::move(update);
            note->reset();
        }
    }
    // Sent after both locks are released, so a listener can read the state at once.
    core::emit_changed(shared);
}

void set_note(core::Shared& shared, std::string_view text) {
    *shared.update().note.lock() = std::string(text);
}

}  // namespace

// The callbacks stay empty for the caller to fill in. The environment must not be null, since it
// is dereferenced here; a null clock becomes the system clock.
std::shared_ptr<UpdateServices> real_update_services(std::shared_ptr<const platform::Environment> environment,
                                                     std::shared_ptr<platform::Clock> clock,
                                                     std::shared_ptr<platform::HttpsClient> https) {
    auto services = std::make_shared<UpdateServices>();
    services->ports.https = std::move(https);
    services->ports.processes = std::make_shared<platform::LinuxProcesses>(environment);
    services->ports.temp_folder = platform::temporary_files_folder(*environment, platform::TemporaryUse::programs);
    // Moved only now, because the two lines above still use it.
    services->environment = std::move(environment);
    services->clock = clock ? std::move(clock) : system_clock_ptr();
    return services;
}

// Returns a copy made under the lock. It can be outdated at once, so install looks again under its
// own lock.
std::optional<std::string> pending_update_version(core::UpdateState& state) {
    auto pending = state.pending.lock();
    if (!pending->has_value()) return std::nullopt;
    return (*pending)->record.version;
}

std::optional<std::string> update_note(core::UpdateState& state) {
    return *state.note.lock();
}

void check_for_update(core::Shared& shared, const UpdateServices& services) {
    Outcome outcome = Failed{"Couldn't run the check"};
    try {
        outcome = run_check(shared, services);
    } catch (const std::exception&) {
        // Out of memory: the check fails like any other.
        outcome = Failed{std::string(kOutOfMemory)};
    }
    record_outcome(shared, std::move(outcome));
}

void spawn_update_check(std::shared_ptr<core::Shared> shared,
                        std::shared_ptr<const UpdateServices> services) {
    // The task owns copies of both pointers, since this function returns before the check ends.
    auto task = [shared, services] { check_for_update(*shared, *services); };
    try {
        if (services->run_in_background) {
            services->run_in_background(task);
        } else {
            platform::named_thread("update check", task).detach();
        }
    } catch (const std::exception&) {
        // No thread to run it on: the check is over before it began, so "Checking…" goes.
        record_outcome(*shared, Failed{"Couldn't start the check"});
    }
}

namespace {

// "Checking…", then a check in the background.
void start_check(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<const UpdateServices>& services) {
    // Set before the check starts; the other way round, "Checking…" could overwrite a quick
    // check's result.
    set_note(*shared, kNoteChecking);
    core::emit_changed(*shared);
    spawn_update_check(shared, services);
}

// Installs the pending update when one is pending and, with `version`, it is that version.
void install(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<const UpdateServices>& services,
             std::optional<std::string_view> version) {
    std::optional<core::PendingUpdate> update;
    {
        // Testing and taking under one lock means that of two simultaneous callers only one
        // installs. The swap leaves nothing pending, and a failed install doesn't put the update
        // back.
        auto pending = shared->update().pending.lock();
        if (!pending->has_value() || (version && (*pending)->record.version != *version)) return;
        std::swap(update, *pending);
    }

    // The flag comes before the signal, so that a deck woken by it finds the flag set.
    shared->lock()->shutting_down = true;
    shared->redraw_signal().bump();  // every deck clears its keys, goes dark and ends
    services->clock->sleep_for(kDeckDarkPause);

    tl::expected<void, std::string> installed = tl::unexpected(std::string("No updater"));
    try {
        // No endpoint override is needed, as installing works from the record and the downloaded
        // file.
        if (auto updater = Updater::make(services->config, std::nullopt, services->ports); !updater) {
            installed = tl::unexpected(updater.error());
        } else {
            installed = updater->install(update->record, update->installer);
        }
    } catch (const std::exception&) {
        // Out of memory while checking the installer: the install fails like any other, and
        // the decks come back.
        installed = tl::unexpected(std::string(kOutOfMemory));
    }
    // On success the flag stays set and the decks stay dark.
    if (installed) {
        if (services->end_program) services->end_program();
        return;
    }
    log::write_log_line(fmt::format("Couldn't install the update: {}", installed.error()));
    set_note(*shared, kNoteCouldntInstall);
    // The deck tasks ended on the flag; without this the decks would stay dark. They are
    // started again only once the old ones are gone, so no deck is skipped as still driven.
    if (services->decks_ended) services->decks_ended();
    shared->lock()->shutting_down = false;
    if (services->decks_back) services->decks_back();
    core::emit_changed(*shared);
}

}  // namespace

void install_or_check_update(const std::shared_ptr<core::Shared>& shared,
                             const std::shared_ptr<const UpdateServices>& services) {
    if (!pending_update_version(shared->update())) {
        start_check(shared, services);
        return;
    }
    // Installs whatever version is pending by now, and does nothing if another caller took it
    // since the test above.
    install(shared, services, std::nullopt);
}

void check_for_updates_now(const std::shared_ptr<core::Shared>& shared,
                           const std::shared_ptr<const UpdateServices>& services) {
    if (pending_update_version(shared->update())) return;
    start_check(shared, services);
}

void install_update(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<const UpdateServices>& services,
                    std::string_view version) {
    install(shared, services, version);
}

// A stop request is noticed only when the current sleep ends. The six hours count from the end of
// a check, not from its start.
void run_update_thread(core::Shared& shared, const UpdateServices& services, std::stop_token stop) {
    platform::Clock& clock = *services.clock;
    clock.sleep_for(kFirstCheckDelay);
    while (!stop.stop_requested()) {
        // Read anew each round. The lock ends with the condition, so it isn't held during the
        // check.
        if (shared.lock()->auto_update) check_for_update(shared, services);
        clock.sleep_for(kCheckInterval);
    }
}

void start_update_thread(std::shared_ptr<core::Shared> shared,
                         std::shared_ptr<const UpdateServices> services) {
    // A default-made stop token never reports a stop, so the loop has no end. The detached thread
    // keeps both objects alive through its own pointers.
    platform::named_thread("update", [shared = std::move(shared), services = std::move(services)] {
        run_update_thread(*shared, *services, std::stop_token{});
    }).detach();
}

}  // namespace corvanel::updates
