#pragma once

// What an import run and quitting the Stream Dock app reach of the system. The program
// fills it with the real services; tests with fakes.

#include <memory>

#include "core/shared.h"
#include "platform/base/clock.h"
#include "platform/base/environment.h"
#include "platform/base/files.h"
#include "platform/process/process_control.h"
#include "platform/process/processes.h"

namespace corvanel::import {

struct ImportServices {
    // Where the other apps' folders and the temporary files folder are found.
    std::shared_ptr<const platform::Environment> environment;
    // The running processes, and signalling them (quitting the Stream Dock app).
    std::shared_ptr<platform::Processes> processes;
    std::shared_ptr<platform::ProcessControl> control;
    std::shared_ptr<platform::Clock> clock;
    // Runs between flushing and renaming each converted profile (tests stop a run there).
    platform::BeforeReplace before_profile_replace;
};

// The services of the running program: `environment`, and the processes, process control
// and clock that start-up put into the shared state's key-action part.
ImportServices import_services_of(core::Shared& shared,
                                  std::shared_ptr<const platform::Environment> environment);

}  // namespace corvanel::import
