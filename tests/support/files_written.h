#pragma once

// Waits for what the program's file writer was asked to write: a change of the settings or a
// store is in memory at once and on the disk a moment later.

#include <chrono>

#include "core/shared.h"

namespace corvanel::testing {

// True once every write asked of `shared`'s writer is through (within a minute, however
// loaded the machine).
inline bool files_written(core::Shared& shared) {
    using namespace std::chrono_literals;
    return shared.files().settle(60s, platform::system_clock().monotonic_now() + 60s);
}

}  // namespace corvanel::testing
