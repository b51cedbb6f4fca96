#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>

#include "commands/deck_commands.h"
#include "commands/families.h"
#include "commands/import_commands.h"
#include "commands/obs_commands.h"
#include "commands/system_commands.h"
#include "commands/theme_commands.h"
#include "log/log.h"
#include "render/svg_rasterizer.h"

namespace corvanel::commands {

namespace {

// How long a task may wait for one SVG drawing: a helper's start and one drawing.
constexpr std::chrono::seconds kTaskSvgWait{15};

// Command names are 4 to 20 bytes long; no other length is ever looked up.
constexpr std::size_t kShortestName = 4;
constexpr std::size_t kLongestName = 20;

using Family = std::vector<Command> (*)();
// One entry per family of commands.
constexpr Family kFamilies[] = {
    profile_commands,
    claude_commands,
    app_commands,
    deck_commands,
    theme_commands,
    system_commands,
    import_commands,
    obs_commands,
};

// Answers the handle once and lets it go.
void answer(platform::ShellCall& call, Reply reply) {
    if (!call.reply) return;
    auto handle = std::move(call.reply);
    handle->answer(std::move(reply));
}

}  // namespace

std::vector<Command> command_table() {
    std::vector<Command> table;
    for (const Family family : kFamilies) {
        auto commands = family();
        table.insert(table.end(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
    }
    return table;
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& command : table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

namespace {

// The reply of a command whose body threw.
Reply broke_down(std::string_view name, bool out_of_memory) {
    if (out_of_memory) {
        log::write_log_line(fmt::format("Command {} ran out of memory", name));
        return Reply::error(fmt::format("Corvanel ran out of memory while doing {}", name));
    }
    log::write_log_line(fmt::format("Command {} stopped with an unexpected error", name));
    return Reply::error(fmt::format("Something went wrong while doing {}", name));
}

Reply reply_of(Outcome outcome) {
    if (!outcome) return Reply::error(std::move(outcome.error()));
    return std::move(*outcome);
}

}  // namespace

Reply run_command(const Command& command, EditorContext& context, const std::optional<std::string>& args_json) {
    // The arguments are never logged: some carry passwords.
    try {
        const auto args = CommandArgs::from_call(std::string(command.name), args_json);
        return reply_of(command.body(context, args));
    } catch (const std::bad_alloc&) {
        return broke_down(command.name, true);
    } catch (...) {
        return broke_down(command.name, false);
    }
}

void start_later_command(const Command& command, EditorContext& context, const std::optional<std::string>& args_json,
                         std::function<void(Reply)> reply) {
    struct Once {
        std::function<void(Reply)> reply;
        std::atomic<bool> given{false};
        void give(Reply r) {
            if (!given.exchange(true)) reply(std::move(r));
        }
    };
    auto once = std::make_shared<Once>();
    once->reply = std::move(reply);
    try {
        const auto args = CommandArgs::from_call(std::string(command.name), args_json);
        command.later(context, args, [once](Outcome outcome) { once->give(reply_of(std::move(outcome))); });
    } catch (const std::bad_alloc&) {
        once->give(broke_down(command.name, true));
    } catch (...) {
        once->give(broke_down(command.name, false));
    }
}

Dispatcher::Dispatcher(std::shared_ptr<EditorContext> context, std::vector<Command> table)
    : context_(std::move(context)), table_(std::move(table)) {}

bool Dispatcher::dispatch(platform::ShellCall& call) const {
    const Command* command = find_command(table_, call.name);
    if (command == nullptr) {
        call.args_json.reset();
        return false;
    }
    if (command->runs == Runs::Later) {
        // Whoever holds the answer last holds the reply; dropped unanswered, its owner
        // answers for it.
        std::shared_ptr<platform::ShellReplyHandle> reply = std::move(call.reply);
        start_later_command(*command, *context_, call.args_json, [reply](Reply r) {
            if (reply) reply->answer(std::move(r));
        });
        return true;
    }
    if (command->runs == Runs::Task && context_->spawn_task) {
        // The task owns the call from here: a task that never runs drops the handle, whose
        // owner then answers for it.
        auto moved = std::make_shared<platform::ShellCall>(std::move(call));
        context_->spawn_task([context = context_, command = *command, moved] {
            // A task runs where waiting is allowed: its key pictures wait for their drawings.
            const render::SvgWaitAllowed waiting(kTaskSvgWait);
            answer(*moved, run_command(command, *context, moved->args_json));
        });
        return true;
    }
    answer(call, run_command(*command, *context_, call.args_json));
    return true;
}

platform::ShellCallHandler make_call_handler(std::shared_ptr<EditorContext> context) {
    auto dispatcher = std::make_shared<const Dispatcher>(std::move(context));
    return [dispatcher](platform::ShellCall& call) { return dispatcher->dispatch(call); };
}

}  // namespace corvanel::commands
