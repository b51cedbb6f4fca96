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

}  // namespace corvanel::platform::linux_wording
