/*
 * Ends a running Stream Dock app in two rounds, a request first and force after a pause, then
 * records in the shared state what is still running. The process name to end comes from that
 * shared state, not from a fresh search, so without a remembered name nothing is signalled and
 * just the record is renewed. The pause blocks the calling thread, which is why there is also a
 * variant on a detached thread.
 */
#include "import/quit_stream_dock.h"

#include <chrono>
#include <thread>

#include "core/stream_dock.h"
#include "import/foreign_json.h"
#include "platform/base/thread_name.h"

namespace corvanel::import {

namespace {

// Signals every process of this user whose program file name is exactly `name`.
void end_processes(const ImportServices& services, const std::string& name, bool force) {
    if (!services.control) return;
    for (const auto& entry : services.processes->list()) {
        if (entry.name != name) continue;
        auto handle = services.control->open(entry.pid, name);
        if (!handle || !handle->runs_as_this_user()) continue;
        if (force) {
            handle->terminate();
        } else {
            handle->ask_to_end();
        }
    }
}

}  // namespace

std::optional<std::string> find_stream_dock_process(platform::Processes& processes) {
    for (const auto& entry : processes.list()) {
        if (core::is_stream_dock_name(entry.name)) return entry.name;
    }
    return std::nullopt;
}

void quit_stream_dock_app(core::Shared& shared, const ImportServices& services) {
    std::optional<std::string> name;
    {
        // The lock is held just long enough to copy the name; held through the two-second sleep,
        // it would stall every other user of the shared state.
        auto main = shared.lock();
        name = main->stream_dock_exe;
    }
    if (name) {
        end_processes(services, *name, false);
        services.clock->sleep_for(std::chrono::seconds(2));
        // The check accepts any Stream Dock name, but the forced round still signals just the
        // remembered one.
        if (find_stream_dock_process(*services.processes)) end_processes(services, *name, true);
    }
    auto found = find_stream_dock_process(*services.processes);
    {
        auto main = shared.lock();
        main->stream_dock_exe = std::move(found);
    }
    core::emit_changed(shared);
}

void spawn_quit_stream_dock(std::shared_ptr<core::Shared> shared, ImportServices services) {
    // The thread is detached and can outlive the caller, so it owns its copy of the services and a
    // share of the state.
    platform::named_thread("dock quit", [shared = std::move(shared), services = std::move(services)] {
        quit_stream_dock_app(*shared, services);
    }).detach();
}

}  // namespace corvanel::import
