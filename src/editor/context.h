#pragma once

// What the editor commands work on: the shared state and the services each family needs.
// The program fills it at start-up; tests fill it with fakes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/shared.h"
#include "platform/environment.h"
#include "platform/shell_call.h"

namespace corvanel::icons {
class ThemeList;
}

namespace corvanel::editor {

// Starts `work` on the application's asynchronous runtime and returns at once. A spawner
// that can't run it drops it (the reply handle inside then answers for it).
using TaskSpawner = std::function<void(std::function<void()> work)>;

// The updater, as far as the editor reaches it.
class UpdateLink {
public:
    virtual ~UpdateLink() = default;
    // With no update downloaded: sets the checking note, emits "changed" and checks in the
    // background; with one downloaded: installs it. Returns at once.
    virtual void install_or_check_update() = 0;
    // The version of a downloaded update waiting to be installed, or none.
    virtual std::optional<std::string> pending_update_version() = 0;
};

// Whether the other deck programs' profiles are there to import.
class ImportSources {
public:
    virtual ~ImportSources() = default;
    virtual bool stream_dock_found() = 0;
    virtual bool elgato_found() = 0;
};

struct EditorContext {
    std::shared_ptr<core::Shared> shared;
    // Where "changed", "deck-press" and "record-stopped" go.
    std::shared_ptr<platform::ShellEvents> events;
    // Where task commands run.
    TaskSpawner spawn_task;
    // The environment Claude Code's settings are found through; none: the process's.
    std::shared_ptr<const platform::Environment> environment;
    // The themes list; none: the process-wide one.
    std::shared_ptr<icons::ThemeList> themes;
    std::shared_ptr<UpdateLink> updates;
    std::shared_ptr<ImportSources> imports;
    // Whether the editor started a recording that hasn't been stopped yet.
    std::atomic<bool> recording{false};
};

// The context's environment and themes list, or the process's own when it names none.
const platform::Environment& environment_of(const EditorContext& context);
icons::ThemeList& themes_of(const EditorContext& context);

}  // namespace corvanel::editor
