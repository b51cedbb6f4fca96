#pragma once

// A data folder in a temporary folder, the shared state over it with the built-in deck
// models, and an editor context whose services are fakes; commands are called by name
// straight from their family's table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/context.h"
#include "core/shared.h"
#include "devices/device_models.h"
#include "files_written.h"
#include "log/log.h"
#include "temp_dir.h"

namespace corvanel::testing {

class CountingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    std::atomic<int> changed{0};
};

struct SetupWorld {
    TempDir dir;
    std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
    commands::EditorContext ctx;
    std::vector<commands::Command> commands;

    // `files`: the writer of the program's files; none: the process's own.
    explicit SetupWorld(std::vector<commands::Command> family, std::shared_ptr<platform::FileWriter> files = {})
        : commands(std::move(family)) {
        std::filesystem::create_directories(dir / "logs");
        log::set_log_folder(dir / "logs");
        core::MainBlock main;
        main.device_models = devices::builtin_device_models();
        ctx.shared = std::make_shared<core::Shared>(core::SharedPaths::in(dir / "data"), core::SharedSignals{},
                                                    std::move(main), outlet, std::move(files));
        std::filesystem::create_directories(ctx.shared->paths().profiles_folder);
    }

    const std::filesystem::path& data() const { return ctx.shared->paths().data_folder; }

    const commands::Command& command(std::string_view name) const {
        for (const auto& c : commands)
            if (c.name == name) return c;
        ADD_FAILURE() << "no command " << name;
        return commands.front();
    }

    // Runs the command's body with arguments given as JSON text; for a command answered
    // later, waits for its answer (at most a minute, however loaded the machine), and then
    // for the writes it asked for.
    commands::Outcome call(std::string_view name, const std::string& args = "{}") {
        const auto& c = command(name);
        const auto read = commands::CommandArgs::from_call(std::string(name), args);
        if (c.runs != commands::Runs::Later) return c.body(ctx, read);
        auto answered = std::make_shared<std::promise<commands::Outcome>>();
        auto outcome = answered->get_future();
        auto once = std::make_shared<std::once_flag>();
        c.later(ctx, read, [answered, once](commands::Outcome given) {
            std::call_once(*once, [&] { answered->set_value(std::move(given)); });
        });
        if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return tl::unexpected(std::string("no answer"));
        EXPECT_TRUE(files_written(*ctx.shared));
        return outcome.get();
    }

    // The JSON text of a successful answer, or "error: {sentence}".
    std::string answer(std::string_view name, const std::string& args = "{}") {
        auto outcome = call(name, args);
        if (!outcome) return "error: " + outcome.error();
        return outcome->body;
    }
};

}  // namespace corvanel::testing
