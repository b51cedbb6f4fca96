#pragma once

// The program's icon drawn at the sizes notification-area hosts take pixmaps in
// (platform::kTrayPictureSizes), drawn when the program is built.

#include <vector>

#include "platform/tray/tray.h"

namespace corvanel {

std::vector<platform::TrayPicture> program_icon_tray_pictures();

}  // namespace corvanel
