#pragma once

// The theme editor's commands: saving a theme (new, edited, renamed) and deleting one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "commands/command.h"
#include "core/shared.h"
#include "render/icons/theme_pack.h"

namespace corvanel::commands {

std::vector<Command> theme_commands();

// The folder name a theme of this name gets: the characters a file name can't hold and
// control characters become "_", dots and spaces at the ends go, and a device name such
// as "con" gets a "_" in front. Fails when nothing usable is left.
tl::expected<std::string, std::string> theme_folder_name(std::string_view name);

// Saves a theme; `old_name` none for a new one. Gives the saved (trimmed) name.
tl::expected<std::string, std::string> save_theme(core::Shared& shared, const std::optional<std::string>& old_name,
                                                  const icons::PackFile& theme);

// Finishes a rename of a theme that was cut short (the program ended while its profiles were
// written over): the profiles on either name follow the one the theme has now, in their
// files and then in memory. Nothing when no rename was under way. Writes on the calling
// thread: the start runs it on the file writer.
void resume_theme_rename(core::Shared& shared);

// Tests only: `step` runs after each file a theme rename changes (the record, each profile,
// "pack.json", the folder); one that throws ends the rename there, as a crash would.
void set_theme_rename_step(std::function<void()> step);

// Deletes a user theme's folder; profiles on it go back to Dark.
tl::expected<void, std::string> delete_theme(core::Shared& shared, const std::string& name);

}  // namespace corvanel::commands
