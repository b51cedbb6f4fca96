// The Claude Code family: whether the link to Claude Code is in its settings, and putting
// it in or taking it out.

#include "commands/families.h"
#include "live/claude_link.h"

namespace corvanel::commands {

namespace {

Outcome done_or_sentence(const tl::expected<void, std::string>& done) {
    if (!done) return tl::unexpected(done.error());
    return null_result();
}

Outcome claude_connected(EditorContext& context, const CommandArgs&) {
    const bool installed =
        live::claude_link_installed(context.shared->paths().data_folder, environment_of(context));
    return json_result(installed ? "true" : "false");
}

Outcome claude_connect(EditorContext& context, const CommandArgs&) {
    return done_or_sentence(live::claude_connect(context.shared->paths().data_folder, environment_of(context)));
}

Outcome claude_disconnect(EditorContext& context, const CommandArgs&) {
    return done_or_sentence(live::claude_disconnect(context.shared->paths().data_folder, environment_of(context)));
}

}  // namespace

std::vector<Command> claude_commands() {
    return {
        {"claude_connected", Runs::Inline, claude_connected},
        {"claude_connect", Runs::Inline, claude_connect},
        {"claude_disconnect", Runs::Inline, claude_disconnect},
    };
}

}  // namespace corvanel::commands
