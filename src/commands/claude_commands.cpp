// The Claude Code family: whether the link to Claude Code is in its settings, and putting
// it in or taking it out.

#include "commands/families.h"
#include "commands/on_writer.h"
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

// Claude Code's settings file is written on the file writer; the page is answered once it is
// on the disk.
void change_claude_link(EditorContext& context, bool connect, Answer answer) {
    // The process's own environment, where the context names none, is never destroyed.
    auto change = [data_folder = context.shared->paths().data_folder, keep = context.environment,
                   environment = &environment_of(context), connect]() -> std::optional<Outcome> {
        return done_or_sentence(connect ? live::claude_connect(data_folder, *environment)
                                        : live::claude_disconnect(data_folder, *environment));
    };
    save_on_writer(*context.shared, "Claude Code's settings", std::move(change), std::move(answer));
}

void claude_connect(EditorContext& context, const CommandArgs&, Answer answer) {
    change_claude_link(context, true, std::move(answer));
}

void claude_disconnect(EditorContext& context, const CommandArgs&, Answer answer) {
    change_claude_link(context, false, std::move(answer));
}

}  // namespace

std::vector<Command> claude_commands() {
    return {
        {"claude_connected", Runs::Inline, claude_connected},
        {"claude_connect", claude_connect},
        {"claude_disconnect", claude_disconnect},
    };
}

}  // namespace corvanel::commands
