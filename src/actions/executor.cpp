#include "actions/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "obs/connection.h"
#include "obs/link.h"
#include "profiles/log_text.h"

namespace corvanel::actions {

using profiles::Action;

namespace {

// How long an OBS action waits for OBS on this computer to start and connect.
constexpr std::chrono::seconds kObsStartWait{60};

void log_not_run(const Action& action, std::string_view why) {
    core::write_log_line(fmt::format("{} didn't work: {}", profiles::action_log_text(action), why));
}

// An OBS key: run its action on the connection it names, or, when it may start OBS on
// this computer and no client is connected, park the action and start OBS.
void hand_to_obs(core::Shared& shared, profiles::ObsKey key) {
    const auto connection = obs::find_obs_connection(shared, key.on);
    if (!connection) {
        core::write_log_line(fmt::format("There's no OBS called {}", key.on));
        return;
    }
    if (key.start_obs && connection->host.empty()) {
        const bool connected = *connection->client.lock() != nullptr;
        if (!connected) {
            const auto deadline = shared.action().clock->monotonic_now() + kObsStartWait;
            *connection->queued_action.lock() = obs::QueuedObsAction{std::move(key.action), deadline};
            if (auto started = obs::start_local_obs(*shared.action().processes); !started) {
                core::write_log_line(started.error());
            }
            return;
        }
    }
    obs::run_obs_action(connection, std::move(key.action));
}

}  // namespace

void run_action(const std::shared_ptr<core::Shared>& shared, Action action) {
    auto& context = shared->action();
    if (std::holds_alternative<Action::Multi>(action)) {
        log_not_run(action, "Multi-step actions don't work yet");
    } else if (std::holds_alternative<Action::Counter>(action)) {
        log_not_run(action, "Counters don't work yet");
    } else if (std::holds_alternative<Action::Clip>(action)) {
        log_not_run(action, "Clip slots don't work yet");
    } else if (auto* key = std::get_if<Action::Obs>(&action)) {
        hand_to_obs(*shared, std::move(*key));
    } else if (auto* sound = std::get_if<Action::Sound>(&action)) {
        send_sound_command(context.sounds, core::SoundCommand::Play{std::move(*sound)});
    } else if (std::holds_alternative<Action::StopSounds>(action)) {
        send_sound_command(context.sounds, core::SoundCommand::StopAll{});
    } else {
        // Refused only when the worker is gone; the action is dropped then.
        context.jobs.send(std::move(action));
    }
}

void send_sound_command(const core::Sender<core::SoundCommand>& sounds, core::SoundCommand command) {
    sounds.send(std::move(command));
}

void action_worker_thread(core::Receiver<Action> jobs, ActionFamilies families) {
    while (auto job = jobs.receive()) {
        const ActionResult result = run_simple_action(families, *job);
        const std::string text = profiles::action_log_text(*job);
        if (result) {
            core::write_log_line(fmt::format("Ran {}", text));
        } else {
            core::write_log_line(fmt::format("{} didn't work: {}", text, result.error()));
        }
    }
}

void sound_stand_in_thread(core::Receiver<core::SoundCommand> commands) {
    while (auto command = commands.receive()) {
        if (const auto* play = std::get_if<core::SoundCommand::Play>(&*command)) {
            core::write_log_line(fmt::format("{} didn't play: sounds can't play yet", play->key.file));
        }
    }
}

void start_action_threads(core::Shared& shared, ActionFamilies families) {
    auto [jobs, job_receiver] = core::make_channel<Action>();
    auto [sounds, sound_receiver] = core::make_channel<core::SoundCommand>();
    shared.action().jobs = std::move(jobs);
    shared.action().sounds = std::move(sounds);
    std::thread(action_worker_thread, std::move(job_receiver), std::move(families)).detach();
    std::thread(sound_stand_in_thread, std::move(sound_receiver)).detach();
}

}  // namespace corvanel::actions
