/*
 * Routes each action by its kind: sequences and clips get a detached thread of their own, counters
 * and OBS actions are handled on the calling thread, sounds go to the sound channel, and the rest
 * goes to the job channel. `start_action_threads` has to put both senders into the shared context
 * before `run_action` can use them. The worker takes one job at a time, so a slow job holds back
 * the jobs queued behind it but not the sound commands.
 */
#include "actions/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "actions/sequences.h"
#include "actions/sound.h"
#include "log/log.h"
#include "obs/connection.h"
#include "obs/link.h"
#include "platform/base/thread_name.h"
#include "profiles/log_text.h"

namespace corvanel::actions {

using profiles::Action;

namespace {

// How long an OBS action waits for OBS on this computer to start and connect.
constexpr std::chrono::seconds kObsStartWait{60};

// An OBS key: run its action on the connection it names, or, when it may start OBS on
// this computer and no client is connected, park the action and start OBS.
void hand_to_obs(core::Shared& shared, profiles::ObsKey key) {
    const auto connection = obs::find_obs_connection(shared, key.on);
    if (!connection) {
        log::write_log_line(fmt::format("There's no OBS called {}", key.on));
        return;
    }
    if (key.start_obs && connection->host.empty()) {
        // The lock lasts just for this statement, so the client isn't held while OBS is started or
        // the action runs.
        const bool connected = *connection->client.lock() != nullptr;
        if (!connected) {
            // The action is parked before OBS is started, so it is already there when the
            // connection comes up. The slot holds one action: a second press during the wait
            // replaces the first and gets a new deadline 60 seconds ahead.
            const auto deadline = shared.action().clock->monotonic_now() + kObsStartWait;
            *connection->queued_action.lock() = obs::QueuedObsAction{std::move(key.action), deadline};
            if (auto started = obs::start_local_obs(*shared.action().processes); !started) {
                log::write_log_line(started.error());
            }
            return;
        }
    }
    obs::run_obs_action(shared, connection, std::move(key.action));
}

}  // namespace

void run_action(const std::shared_ptr<core::Shared>& shared, Action action) {
    auto& context = shared->action();
    if (auto* multi = std::get_if<Action::Multi>(&action)) {
        // The thread is detached and can outlast the caller, so it owns the steps and holds its
        // own shared pointer to the state. `action` has been emptied by the move and can't be used
        // afterwards.
        platform::named_thread("multi", [steps = std::move(multi->steps), shared]() mutable {
            multi_step_thread(std::move(steps), shared);
        }).detach();
    } else if (const auto* counter = profiles::get_kind<Action::Counter>(&action)) {
        update_counter(*shared, *counter);
    } else if (auto* clip = std::get_if<Action::Clip>(&action)) {
        platform::named_thread("clip", [slot = std::move(clip->slot), shared, save = clip->save]() mutable {
            clip_thread(std::move(slot), shared, save);
        }).detach();
    } else if (auto* key = profiles::get_kind<Action::Obs>(&action)) {
        hand_to_obs(*shared, std::move(*key));
    } else if (auto* sound = profiles::get_kind<Action::Sound>(&action)) {
        send_sound_command(context.sounds, core::SoundCommand::Play{std::move(*sound)});
    } else if (std::holds_alternative<Action::StopSounds>(action)) {
        send_sound_command(context.sounds, core::SoundCommand::StopAll{});
    } else {
        // Refused only when the worker is gone; the action is dropped then.
        context.jobs.send(std::move(action));
    }
}

void send_sound_command(const base::Sender<core::SoundCommand>& sounds, core::SoundCommand command) {
    sounds.send(std::move(command));
}

void action_worker_thread(base::Receiver<Action> jobs, ActionFamilies families) {
    while (auto job = jobs.receive()) {
        const ActionResult result = run_simple_action(families, *job);
        const std::string text = profiles::action_log_text(*job);
        if (result) {
            log::write_log_line(fmt::format("Ran {}", text));
        } else {
            log::write_log_line(fmt::format("{} didn't work: {}", text, result.error()));
        }
    }
}

void start_action_threads(core::Shared& shared, ActionFamilies families,
                          std::shared_ptr<platform::AudioSystem> audio) {
    auto [jobs, job_receiver] = base::make_channel<Action>();
    auto [sounds, sound_receiver] = base::make_channel<core::SoundCommand>();
    auto& context = shared.action();
    if (!context.playing_sounds) context.playing_sounds = std::make_shared<PlayingSounds>();
    if (!context.sound_signal) context.sound_signal = base::new_redraw_signal();
    // The player is given `sounds` here, while it still refers to the channel; the move into the
    // context further down empties it, so that move has to come later.
    auto player = std::make_unique<SoundPlayer>(std::move(audio), context.playing_sounds, context.sound_signal, sounds);
    context.jobs = std::move(jobs);
    context.sounds = std::move(sounds);
    // Both threads own what they use and capture nothing of `shared`, which is a plain reference
    // here.
    platform::named_thread("action worker", [jobs = std::move(job_receiver), families = std::move(families)]() mutable {
        action_worker_thread(std::move(jobs), std::move(families));
    }).detach();
    platform::named_thread("sound", [sounds = std::move(sound_receiver), player = std::move(player)]() mutable {
        sound_thread(std::move(sounds), std::move(player));
    }).detach();
}

}  // namespace corvanel::actions
