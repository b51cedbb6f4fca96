#pragma once

// Start-up of the live threads: the live poller (once a second), the Claude status
// thread (every 125 ms) and the microphone meter (every 100 ms), all running for the life
// of the process and each asleep while no key wants what it samples. Call once, after `install_live_state`; start-up calls it right after
// starting the deck watch. Faces never wait for these threads: a key drawn before they
// run shows its data as missing and stamps what it wants.

#include <memory>

#include "core/shared.h"
#include "live/poller.h"

namespace corvanel::live {

void start_live_threads(const std::shared_ptr<core::Shared>& shared,
                        PollerSources sources = linux_poller_sources());

}  // namespace corvanel::live
