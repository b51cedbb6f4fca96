#include "commands/obs_commands.h"

#include "commands/context.h"
#include "obs/connection.h"
#include "obs/faces.h"
#include "obs/link.h"

namespace corvanel::commands {

namespace {

Outcome obs_info(EditorContext& context, const CommandArgs& args) {
    auto on = args.string("on");
    if (!on) return tl::unexpected(std::move(on.error()));
    // The page's own poller names the catalog version it holds; a call that names none,
    // or something that is no version, gets the whole answer.
    std::optional<std::uint64_t> held;
    if (const json::Value* catalog = args.find("catalog"); catalog && catalog->kind() == json::Value::Kind::U64) {
        held = catalog->as_u64();
    }
    return json_result(obs::obs_status_snapshot(*context.shared, *on, held));
}

Outcome obs_add(EditorContext& context, const CommandArgs& args) {
    auto name = args.string("name");
    if (!name) return tl::unexpected(std::move(name.error()));
    auto host = args.string("host");
    if (!host) return tl::unexpected(std::move(host.error()));
    auto port = args.u16("port");
    if (!port) return tl::unexpected(std::move(port.error()));
    auto password = args.string("password");
    if (!password) return tl::unexpected(std::move(password.error()));
    auto added = obs::add_obs_connection(context.shared, *name, *host, *port, *password);
    if (!added) return tl::unexpected(std::move(added.error()));
    return null_result();
}

Outcome obs_remove(EditorContext& context, const CommandArgs& args) {
    auto name = args.string("name");
    if (!name) return tl::unexpected(std::move(name.error()));
    obs::remove_obs_connection(*context.shared, *name);
    return null_result();
}

Outcome start_obs(EditorContext& context, const CommandArgs&) {
    auto started = obs::start_local_obs(*context.shared->action().processes);
    if (!started) return tl::unexpected(std::move(started.error()));
    return null_result();
}

}  // namespace

std::vector<Command> obs_commands() {
    return {
        {"obs_info", Runs::Inline, obs_info},
        {"obs_add", Runs::Inline, obs_add},
        {"obs_remove", Runs::Inline, obs_remove},
        {"start_obs", Runs::Inline, start_obs},
    };
}

}  // namespace corvanel::commands
