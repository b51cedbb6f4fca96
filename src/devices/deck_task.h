#pragma once

// One deck task: everything a connected deck shows and does, from opening it to giving it
// up. Private to the deck runtime.

#include <memory>
#include <string>

#include "core/shared.h"
#include "devices/deck_async.h"
#include "devices/deck_services.h"
#include "devices/device_def.h"
#include "platform/hid/hid.h"

namespace corvanel::devices::detail {

// What every deck task and the watch task share.
struct RuntimeContext {
    std::shared_ptr<core::Shared> shared;
    DeckServices services;
    // The decks' looks at their live keys, once a second on the first worker.
    std::shared_ptr<LiveTicks> ticks;
    // The threads the decks' key pictures are composed on, with their time limits on the
    // decks' clock.
    std::shared_ptr<DrawingPool> drawing;
};

// The task body of one deck: connects, runs the loop, reconnects with back-off or gives
// the deck up (and then removes its connected-decks entry).
// `worker` is the worker it was placed on, which it leaves when it ends.
asio::awaitable<void> run_deck_session(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model,
                                       platform::HidDeviceRecord record, std::string deck_key,
                                       std::string display_name, DeckWorker& worker);

// Starts a deck task for a listed interface unless its deck already has one. `models` is
// the model list to match against.
void start_deck_sessions(const std::shared_ptr<const RuntimeContext>& ctx,
                         const std::vector<SharedDeviceDef>& models, platform::HidDeviceRecord record);

// The time a device call may take before its deck counts as gone.
inline constexpr std::chrono::seconds kDeviceCallLimit{5};

}  // namespace corvanel::devices::detail
