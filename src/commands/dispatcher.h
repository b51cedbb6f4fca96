#pragma once

// The editor's one entry point: it matches a call's command name against the command
// table, reads the arguments, runs the body inline or as a task, and answers the call's
// reply exactly once, also when the body throws.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "commands/context.h"
#include "platform/window/shell_call.h"

namespace corvanel::commands {

// Every command, joined from the families' tables.
std::vector<Command> command_table();

// The command called exactly `name` (bytes compared, case-sensitive), or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

// Runs a command's body on `args_json` and gives the reply to send: its result, its
// sentence, or a sentence saying it broke down. Never throws.
Reply run_command(const Command& command, EditorContext& context, const std::optional<std::string>& args_json);

// Starts a later command on `args_json`; `reply` gets its one reply, or a sentence saying it
// broke down. Never throws.
void start_later_command(const Command& command, EditorContext& context, const std::optional<std::string>& args_json,
                         std::function<void(Reply)> reply);

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<EditorContext> context, std::vector<Command> table = command_table());

    // Takes one call: false when its name is no command (the arguments are dropped and the
    // caller answers "Command {} not found"); true otherwise, the reply then sent before
    // returning (inline commands) or by the task.
    bool dispatch(platform::ShellCall& call) const;

    const std::vector<Command>& table() const { return table_; }
    EditorContext& context() const { return *context_; }

private:
    std::shared_ptr<EditorContext> context_;
    std::vector<Command> table_;
};

// The window shell's handler of every call: a dispatcher over the whole table.
platform::ShellCallHandler make_call_handler(std::shared_ptr<EditorContext> context);

}  // namespace corvanel::commands
