#pragma once

// What the editor's pickers offer from this computer (fonts, drives, audio devices, programs
// playing sound, programs with a window, installed programs) and the file picker.

#include <string>
#include <vector>

#include "commands/command.h"
#include "platform/window/file_picker.h"
#include "platform/desktop/installed_apps.h"

namespace corvanel::commands {

std::vector<Command> system_commands();

// The dialog `pick` shows for a kind ("folder", "program", "profile", "sound", "icon"; any
// other text is a plain file dialog).
platform::PickDialog pick_dialog(const std::string& kind);

// The installed programs the editor offers: uninstallers and links to documents or web
// pages left out, ordered by lower-case name, neighbours with the same path given once.
std::vector<platform::InstalledApp> installed_app_list(std::vector<platform::InstalledApp> apps);

}  // namespace corvanel::commands
