/*
 * Bundles the caller's environment with the process, control and clock services held in the shared
 * state, leaving `before_profile_replace` at its default.
 */
#include "import/services.h"

namespace corvanel::import {

ImportServices import_services_of(core::Shared& shared,
                                  std::shared_ptr<const platform::Environment> environment) {
    ImportServices services;
    services.environment = std::move(environment);
    services.processes = shared.action().processes;
    services.control = shared.action().desktop.control;
    services.clock = shared.action().clock;
    return services;
}

}  // namespace corvanel::import
