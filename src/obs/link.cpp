#include "obs/link.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/log.h"
#include "platform/files.h"
#include "profiles/log_text.h"

namespace corvanel::obs {

namespace {

constexpr std::string_view kObsProgram = "obs";

std::string action_text(const profiles::ObsAction& action) {
    std::string out;
    profiles::fmt_obs_action_debug(action, out);
    return out;
}

}  // namespace

void run_obs_action(const std::shared_ptr<ObsConnection>& connection, profiles::ObsAction action) {
    const bool connected = *connection->client.lock() != nullptr;
    if (!connected) {
        core::write_log_line(fmt::format("{}: OBS isn't connected", action_text(action)));
        return;
    }
    // A client only exists once the client task lands; its requests come with it.
    core::write_log_line(fmt::format("{}: OBS requests can't be sent yet", action_text(action)));
}

tl::expected<void, std::string> start_local_obs(platform::Processes& processes) {
    for (const auto& process : processes.list()) {
        if (process.name == kObsProgram) return {};
    }
    const auto program = processes.find_program(kObsProgram);
    if (!program) {
        return tl::unexpected(
            fmt::format("Couldn't start OBS from {}: {}", "PATH", platform::os_error_text(ENOENT)));
    }
    const auto folder = program->parent_path();
    auto started = processes.start({*program, {}, folder});
    if (!started) {
        return tl::unexpected(
            fmt::format("Couldn't start OBS from {}: {}", folder.string(), started.error()));
    }
    return {};
}

}  // namespace corvanel::obs
