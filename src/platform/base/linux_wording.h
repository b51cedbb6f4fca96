#pragma once

// The one table of texts whose original wording names a Windows facility where the Linux
// program does something else. Every other text of the program stays word for word; a
// text that needs a Linux wording takes it from here, so the changes stand in one place.

#include <string_view>

namespace corvanel::platform::linux_wording {

// Theme packs README: themes name installed fonts by their fontconfig full name, not by
// the name the Windows font registry shows ("an installed font by its Windows name").
inline constexpr std::string_view kInstalledFontByName = "an installed font by its full name";
// Theme packs README: the example theme's font, one every Debian desktop has, in place of
// "Segoe UI Bold".
inline constexpr std::string_view kExampleFont = "DejaVu Sans Bold";
// The title of a volume key for the default output (one that names no program), in place
// of "Windows".
inline constexpr std::string_view kDefaultOutputVolume = "System";

// Synthetic input refused ("Windows blocked the keystrokes; an app running as
// administrator may have focus"): on Linux input goes through the X server's XTest, which
// only fails without an X11 session.
inline constexpr std::string_view kInputBlocked =
    "The keystrokes didn't go through; Corvanel needs an X11 session to send them";
// Opening with the desktop's handler failed ("Windows couldn't open {}: {}").
inline constexpr std::string_view kCouldntOpen = "Couldn't open {}: {}";
// A window can't be moved, sized or kept on top ("Windows wouldn't move it ({}); it may
// run as administrator"): the window manager decides.
inline constexpr std::string_view kWouldntMove = "The window manager wouldn't move it ({})";
// A process can't be closed ("Windows won't let Corvanel close {}; it may run as
// administrator"): on Linux that is a process of another user.
inline constexpr std::string_view kWontClose =
    "Corvanel isn't allowed to close {}; it may run as another user";
// The recorder can't watch input ("Windows wouldn't let Corvanel watch the keyboard and
// mouse"): the X server has no XInput2, or there is no X11 session.
inline constexpr std::string_view kWouldntWatch =
    "The desktop wouldn't let Corvanel watch the keyboard and mouse";

// The import report's heading of the profiles it wrote ("Profiles brought across, in
// %APPDATA%\Corvanel\profiles:"): the data folder's usual place on Linux.
inline constexpr std::string_view kImportedProfilesHeading =
    "Profiles brought across, in ~/.config/Corvanel/profiles:";
// Notification-area menu: the autostart item ("Start with Windows"); the program starts
// with the desktop session through an XDG autostart entry.
inline constexpr std::string_view kStartWithSession = "Start when I sign in";
// Notification-area menu, Deck sleeps: "While Windows is locked".
inline constexpr std::string_view kWhileLocked = "While the screen is locked";

}  // namespace corvanel::platform::linux_wording
