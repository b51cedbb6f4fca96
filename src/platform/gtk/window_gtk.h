#pragma once

// The window shell on GTK 3 and WebKitGTK, which only the editor process runs.

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "platform/window/window_shell.h"

namespace corvanel::platform {

// Starts GTK and makes window "main" hidden, with the page loading. Call on the thread
// that will run the loop, before any other thread touches the display. Fails with a
// sentence when there is no display to open.
tl::expected<std::shared_ptr<WindowShell>, std::string> make_gtk_window_shell(WindowShellOptions options);

// A broken connection to the X display (the X server went away) ends this process at once
// with `code` and without a word, in place of the toolkit's end with exit code 1: from the
// moment GTK has opened the display in make_gtk_window_shell, before the web engine or the
// window is made, or at once when GTK runs already. A display other than X is left as it is.
void end_with_the_display(int code);

}  // namespace corvanel::platform
