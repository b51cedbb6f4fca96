#pragma once

// The deck runtime: finds the decks that are plugged in, drives each one with a task of
// its own, and watches for decks being plugged in.

#include <chrono>
#include <memory>

#include "core/shared.h"
#include "devices/deck_services.h"
#include "devices/device_def.h"

namespace corvanel::devices {

// Starts the deck watch task on the deck runtime and returns at once. Call once, after
// the shared state holds the deck models, profiles and settings.
void start_deck_watch(std::shared_ptr<core::Shared> shared, DeckServices services);

// After the deck models were loaded again: waits 1.5 s, lists the decks of `models` and
// starts a task for each one that has none (the tasks of replaced models end on their
// own). Does nothing before `start_deck_watch`.
void rescan_decks_after_reload(core::Shared& shared, std::vector<SharedDeviceDef> models);

// Quitting: sets the shutting-down flag and bumps the redraw signal, so every deck clears
// its keys, switches its screen off and ends. Waits until no deck task is left or `limit`
// has passed; true when every task ended.
bool stop_decks(core::Shared& shared, std::chrono::milliseconds limit);

}  // namespace corvanel::devices
