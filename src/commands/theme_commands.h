#pragma once

// The theme editor's commands: saving a theme (new, edited, renamed) and deleting one.

#include <filesystem>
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

// Deletes a user theme's folder; profiles on it go back to Dark.
tl::expected<void, std::string> delete_theme(core::Shared& shared, const std::string& name);

}  // namespace corvanel::commands
