#pragma once

// The action executor: the one way a key's action is run once the deck has done what
// only a deck can do. A few kinds take effect at once (OBS, sounds); every other kind is
// queued, as a whole action, to the one action worker thread, which runs the jobs one
// after the other in arrival order and logs "Ran {}" or "{} didn't work: {}" for each.
// Nothing is reported back to the caller: every failure ends in the log.

#include <memory>

#include "actions/families.h"
#include "base/channel.h"
#include "core/shared.h"
#include "core/sound_command.h"
#include "platform/audio/audio.h"
#include "profiles/records.h"

namespace corvanel::actions {

// Runs `action` where its kind runs. Called from deck tasks, editor commands and step
// runners, possibly at the same moment; keeps no lock across the call.
void run_action(const std::shared_ptr<core::Shared>& shared, profiles::Action action);

// Sends `command` to the sound thread; when nothing receives any more, it is dropped.
void send_sound_command(const base::Sender<core::SoundCommand>& sounds, core::SoundCommand command);

// The body of the action worker thread: runs each job, logs it, and returns once every
// sender is gone and the queue is empty.
void action_worker_thread(base::Receiver<profiles::Action> jobs, ActionFamilies families);

// Start-up: makes the action job channel and the sound command channel, keeps their
// senders and the map of playing sounds in `shared`, and starts the worker and the sound
// threads, which run for the life of the process. Sounds play on `audio` (null: the
// session's sound system, reached on the first sound). Call once, before any deck or
// editor command runs an action.
void start_action_threads(core::Shared& shared, ActionFamilies families = built_families(),
                          std::shared_ptr<platform::AudioSystem> audio = nullptr);

}  // namespace corvanel::actions
