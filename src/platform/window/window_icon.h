#pragma once

// The program's icon, drawn as SVG: six keys of a deck on its dark ground. The window and
// the notification-area icon both show it.

#include <string_view>

namespace corvanel::platform {

inline constexpr std::string_view kProgramIconSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<rect x="8" y="28" width="240" height="200" rx="36" fill="#0F1115"/>
<rect x="36" y="62" width="52" height="52" rx="10" fill="#3D7BD9"/>
<rect x="102" y="62" width="52" height="52" rx="10" fill="#2FA37A"/>
<rect x="168" y="62" width="52" height="52" rx="10" fill="#D9A23D"/>
<rect x="36" y="142" width="52" height="52" rx="10" fill="#8A5CD9"/>
<rect x="102" y="142" width="52" height="52" rx="10" fill="#D94F5C"/>
<rect x="168" y="142" width="52" height="52" rx="10" fill="#F0F2F5"/>
</svg>
)";

}  // namespace corvanel::platform
