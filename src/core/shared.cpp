/*
 * Keeps the application's shared state behind one mutex and announces changes to it. Shared::lock
 * hands out a MainGuard, and callers reach the main block through it until it is destroyed. The
 * guard also records which thread holds the mutex, which lets lock, notify_changed and
 * emit_changed assert on misuse. So a change is made under the guard and announced after the guard
 * is gone.
 */
#include "core/shared.h"

#include <cassert>

#include "log/log.h"

namespace corvanel::core {

SharedPaths SharedPaths::in(const std::filesystem::path& data_folder) {
    return {data_folder, data_folder / "profiles", data_folder / "devices", data_folder / "settings.json"};
}

const profiles::Profile* MainBlock::shown_profile(std::string_view model) const {
    // Model and name must both match, so a profile of the same name on another model is not
    // picked. If front_choice says "Game" but only "Work" is left, and showing says "Work", the
    // first lookup gives null and the second one wins.
    auto named = [&](const std::map<std::string, std::string>& choices) -> const profiles::Profile* {
        const auto choice = choices.find(std::string(model));
        if (choice == choices.end()) return nullptr;
        for (const auto& profile : profile_list) {
            if (profile.device == model && profile.name == choice->second) return &profile;
        }
        return nullptr;
    };
    if (const auto* in_front = named(front_choice)) return in_front;
    if (const auto* chosen = named(showing)) return chosen;
    for (const auto& profile : profile_list) {
        if (profile.device == model) return &profile;
    }
    return nullptr;
}

void MainBlock::apply(const Settings& settings) {
    brightness = settings.brightness;
    showing = settings.active;
    obs_hosts = settings.obs;
    start_with_windows = settings.start_with_windows;
    auto_update = settings.auto_update;
    sleep_minutes = settings.sleep_minutes;
    sleep_when_locked = settings.sleep_when_locked;
}

Settings MainBlock::settings() const {
    // Filled by position, so the order must follow the members of Settings; two swapped bools
    // would still compile.
    return Settings{brightness,  showing,       obs_hosts,        start_with_windows,
                    auto_update, sleep_minutes, sleep_when_locked};
}

MainGuard::MainGuard(Shared& shared) : shared_(&shared), block_(&shared.main_), lock_(shared.main_mutex_) {
    shared.main_owner_.store(std::this_thread::get_id());
}

// Nulling the source's shared_ keeps its destructor from clearing the owner while the new guard
// holds the lock.
MainGuard::MainGuard(MainGuard&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), block_(other.block_), lock_(std::move(other.lock_)) {}

MainGuard::~MainGuard() {
    // Runs before the member lock_ releases the mutex; clearing afterwards could wipe the next
    // holder's id.
    if (shared_ != nullptr) shared_->main_owner_.store(std::thread::id{});
}

namespace {

// The writer of the computer's disk, for the whole process: it is never destroyed, so that a
// write the disk never finishes holds nothing at the program's end.
std::shared_ptr<platform::FileWriter> program_files() {
    static const auto* writer = new std::shared_ptr<platform::FileWriter>(std::make_shared<platform::FileWriter>(
        platform::disk_writes(), nullptr, [](std::string_view line) { log::write_log_line(line); }));
    return *writer;
}

}  // namespace

Shared::Shared(SharedPaths paths, SharedSignals signals, MainBlock main, std::shared_ptr<ChangeOutlet> shell,
               std::shared_ptr<platform::FileWriter> files)
    : paths_(std::move(paths)),
      redraw_signal_(std::move(signals.redraw)),
      shell_(std::move(shell)),
      files_(files ? std::move(files) : program_files()),
      main_(std::move(main)) {
    action_.sound_signal = std::move(signals.sound);
    action_.obs_signal = std::move(signals.obs);
    action_.mic_signal = std::move(signals.mic);
    action_.claude_signal = std::move(signals.claude);
    action_.data_folder = paths_.data_folder;
}

MainGuard Shared::lock() {
    assert(!main_lock_held_here() && "the main lock is not re-entrant");
    return MainGuard(*this);
}

bool Shared::main_lock_held_here() const {
    // Needs no mutex: other threads store only their own id or an empty one, so they can't make
    // this true here.
    return main_owner_.load() == std::this_thread::get_id();
}

void notify_changed(Shared& shared) {
    assert(!shared.main_lock_held_here() && "notify_changed under the main lock");
    shared.redraw_signal().bump();
    emit_changed(shared);
}

void emit_changed(Shared& shared) {
    assert(!shared.main_lock_held_here() && "emit_changed under the main lock");
    shared.shell().emit_changed_event();
    shared.shell().refresh_tray();
}

}  // namespace corvanel::core
