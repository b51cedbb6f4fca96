#pragma once

// The application's fixed description: who it is, its one window, what the editor page may
// load and where updates come from. All of it is compiled in; what the user changes lives in
// "settings.json".

#include <cstdint>
#include <string_view>

namespace corvanel::core::config {

inline constexpr std::string_view kProductName = "Corvanel";
inline constexpr std::string_view kVersion = "1.5.0";
inline constexpr std::string_view kIdentifier = "com.corvanel.app";
inline constexpr std::string_view kPackageName = "corvanel";
inline constexpr std::string_view kDescription = "Open-source control for Mirabox and Ajazz stream decks";

// The editor window, in logical pixels. It is made hidden; start-up shows it unless the
// program was started with "--tray", and closing it only hides it.
struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Corvanel";
    int width = 1320;
    int height = 860;
    int min_width = 980;
    int min_height = 640;
    bool visible_at_start = false;
    bool resizable = true;
    bool decorations = true;
    bool dark_theme = true;  // whatever the desktop's light or dark mode
    // The page's own ground colour, so the window shows no other before the page paints.
    std::uint8_t background_red = 0x0F;
    std::uint8_t background_green = 0x11;
    std::uint8_t background_blue = 0x15;
    bool native_drag_and_drop = false;  // drags stay with the page
    bool developer_tools = false;
};
inline constexpr WindowConfig kMainWindow{};

// The page's content-security policy, sent as a response header with every page file:
// everything from the page's own origin (the program's own URI scheme), pictures also from
// data URLs, styles also inline. The command bridge is the window's script-message handler,
// which needs no connection, so connections go to the page's own origin only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'";

// The update check's endpoint, public key and install mode live with the updater
// ("updates/updater.h").

}  // namespace corvanel::core::config
