#pragma once

// The application's fixed description: who it is. The editor window's size and the page's
// content-security policy live with the window shell ("platform/gtk/window_gtk.cpp",
// "programs/editor/ui/window_assets.h"), and the update check's settings with the updater. All of it is
// compiled in; what the user changes lives in "settings.json".

#include <string_view>

namespace corvanel::core::config {

inline constexpr std::string_view kProductName = "Corvanel";
inline constexpr std::string_view kVersion = "1.5.0";
inline constexpr std::string_view kIdentifier = "com.corvanel.app";
inline constexpr std::string_view kPackageName = "corvanel";
inline constexpr std::string_view kDescription = "Open-source control for Mirabox and Ajazz stream decks";

// The update check's endpoint, public key and install mode live with the updater
// ("updates/updater.h").

}  // namespace corvanel::core::config
