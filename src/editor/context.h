#pragma once

// What the editor commands work on: the shared state and the services each family needs.
// The program fills it at start-up; tests fill it with fakes.

#include <memory>

#include "core/shared.h"
#include "platform/shell_call.h"

namespace corvanel::import {
struct ImportServices;
}

namespace corvanel::editor {

struct EditorContext {
    std::shared_ptr<core::Shared> shared;
    // Where "changed", "deck-press" and "record-stopped" go.
    std::shared_ptr<platform::ShellEvents> events;
    // What the import commands reach: other apps' folders, processes, the clock.
    std::shared_ptr<const import::ImportServices> import;
};

}  // namespace corvanel::editor
