#pragma once

// The kinds that keep state or take time and so don't run on the action worker: counters
// (updated on the caller's thread), clip slots (a thread per press) and multi-step
// sequences (a thread per press).

#include <memory>
#include <string>
#include <vector>

#include "core/shared.h"
#include "profiles/records.h"

namespace corvanel::actions {

// Adds, subtracts (both saturating at the 64-bit limits) or resets the counter, keeps the
// new value in the map and writes it to the counter's file. The read, change and store
// happen under the counters lock, so two presses at once never lose an increment.
void update_counter(core::Shared& shared, const profiles::CounterStep& counter);

// Keeps the clipboard's text in the slot (`save`) or pastes the slot's text with Ctrl+V.
// Every failure is a log line.
void clip_thread(std::string slot, std::shared_ptr<core::Shared> shared, bool save);

// Runs the steps in order: a wait sleeps here, every other step goes to `run_action`.
void multi_step_thread(std::vector<profiles::Action> steps, std::shared_ptr<core::Shared> shared);

}  // namespace corvanel::actions
