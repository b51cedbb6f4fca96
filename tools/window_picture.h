#pragma once

// The editor window as the X server shows it, for the process tests and the idle benchmark:
// its picture, whether the page has drawn, where it lies, the close button's request, and
// the menus shown over it.

#include <optional>
#include <string>
#include <utility>

#include "render/image.h"

namespace corvanel::tools {

// The top-level window called `title` once the X server shows it, as a picture; none
// when it isn't shown.
std::optional<render::Image> window_picture(const std::string& title);

// Whether the picture holds light pixels (text) besides the page's dark ground.
bool shows_text(const render::Image& picture);

// Asks the shown window called `title` to close, as its close button does (the window
// manager's WM_DELETE_WINDOW message); false when no such window is shown.
bool close_window(const std::string& title);

// Where the shown window called `title` lies on the screen: its top left corner; none when
// it isn't shown.
std::optional<std::pair<int, int>> window_origin(const std::string& title);

// How many windows laid over the others without the window manager (menus, tooltips) are
// shown now, of those at least `min_height` pixels tall.
int shown_popups(int min_height);

}  // namespace corvanel::tools
