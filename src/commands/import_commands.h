#pragma once

// The import family: bringing profiles across from the Stream Dock and Elgato Stream
// Deck apps, and quitting the Stream Dock app.

#include <memory>
#include <vector>

#include "commands/command.h"
#include "commands/context.h"
#include "platform/base/environment.h"

namespace corvanel::commands {

// import_stream_dock and import_elgato (tasks), quit_stream_dock (answers at once).
std::vector<Command> import_commands();

// The overview's import sources: whether the other apps' folders are where the import
// commands look for them, found through `environment`.
std::shared_ptr<ImportSources> folder_import_sources(
    std::shared_ptr<const platform::Environment> environment);

}  // namespace corvanel::commands
