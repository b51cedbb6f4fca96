#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/settings.h"
#include "core/shared.h"
#include "platform/known_folders.h"

namespace corvanel::core {

// What the start-up steps found and made, for the steps that follow.
struct StartupState {
    std::filesystem::path data_folder;
    std::filesystem::path log_folder;
    SharedPaths paths;                          // profiles and devices folders, settings file
    Settings settings;                          // as read from the settings file, or the defaults
    std::vector<profiles::Profile> profiles;    // every profile that loaded, in load order
    std::vector<std::string> profile_messages;  // the files that didn't
};

// Runs the program's start-up steps in order. Fails only when a known folder can't be
// obtained, before anything is logged; every other problem is ignored or logged.
tl::expected<StartupState, std::string> start_up(const platform::KnownFolders& folders);

}  // namespace corvanel::core
