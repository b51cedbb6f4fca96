#include "commands/obs_commands.h"

#include <functional>

#include "commands/context.h"
#include "commands/job_thread.h"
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

// Keeping and forgetting a password go through the keyring, which may wait on the user to
// unlock it: they run on a thread of their own, one at a time in the order the page asked,
// and the loop goes on meanwhile. A job that breaks down drops its answer (the page is told
// the command ended without one) and the thread goes on with the next.
void on_keyring_thread(std::function<void()> job) {
    static JobThread keyring("keyring", "Changing the OBS connections stopped on an unexpected error");
    keyring.post(std::move(job));
}

void obs_add(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(std::move(name.error())));
    auto host = args.string("host");
    if (!host) return answer(tl::unexpected(std::move(host.error())));
    auto port = args.u16("port");
    if (!port) return answer(tl::unexpected(std::move(port.error())));
    auto password = args.string("password");
    if (!password) return answer(tl::unexpected(std::move(password.error())));
    on_keyring_thread([shared = context.shared, name = std::move(*name), host = std::move(*host), port = *port,
                       password = std::move(*password), answer = std::move(answer)]() -> void {
        auto added = obs::add_obs_connection(shared, name, host, port, password);
        if (!added) return answer(tl::unexpected(std::move(added.error())));
        answer(null_result());
    });
}

void obs_remove(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(std::move(name.error())));
    on_keyring_thread([shared = context.shared, name = std::move(*name), answer = std::move(answer)] {
        obs::remove_obs_connection(*shared, name);
        answer(null_result());
    });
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
        {"obs_add", obs_add},
        {"obs_remove", obs_remove},
        {"start_obs", Runs::Inline, start_obs},
    };
}

}  // namespace corvanel::commands
