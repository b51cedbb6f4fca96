/*
 * Passes a deck's requests on with the shared state: actions to the executor, sound stops as
 * commands.
 */
#include "actions/deck_actions.h"

#include "actions/executor.h"

namespace corvanel::actions {

void ExecutorDeckActions::run_action(profiles::Action action) {
    // The namespace is spelled out because the bare name would find this method itself.
    actions::run_action(shared_, std::move(action));
}

void ExecutorDeckActions::stop_sound(std::string file) {
    send_sound_command(shared_->action().sounds, core::SoundCommand::Stop{std::move(file)});
}

}  // namespace corvanel::actions
