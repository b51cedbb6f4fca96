/*
 * Builds the Linux desktop services, stores them in the shared action context first, then starts
 * the action threads with families made from that same stored set.
 */
#include "actions/desktop_startup.h"

#include "actions/desktop.h"
#include "actions/executor.h"
#include "log/log.h"

namespace corvanel::actions {

void start_desktop_actions(core::Shared& shared) {
    auto& context = shared.action();
    context.desktop = platform::make_linux_desktop(
        context.processes, [](const std::string& line) { log::write_log_line(line); });
    start_action_threads(shared,
                         desktop_families({context.desktop, context.processes, context.clock, nullptr}));
}

}  // namespace corvanel::actions
