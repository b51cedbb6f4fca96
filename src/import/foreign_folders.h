#pragma once

// Where the other deck apps keep their files on this computer. Their application-data
// folder is the XDG config folder ($XDG_CONFIG_HOME, by default ~/.config); an app run
// under Wine keeps it in the Wine prefix ($WINEPREFIX, by default ~/.wine) under
// drive_c/users/$USER/AppData/Roaming, which is looked in second.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/environment.h"

namespace corvanel::import {

// The application-data folders to look in, in order.
std::vector<std::filesystem::path> roaming_folders(const platform::Environment& env);

// The Stream Dock app's folder (HotSpot/StreamDock) whose "profiles" is a folder.
std::optional<std::filesystem::path> find_stream_dock_folder(const platform::Environment& env);

// The Elgato app's profiles folder: Elgato/StreamDeck/ProfilesV3, else ProfilesV2.
std::optional<std::filesystem::path> find_elgato_profiles_folder(const platform::Environment& env);

}  // namespace corvanel::import
