#pragma once

// Connections to the X server for the desktop backends. Each backend keeps connections of
// its own; protocol errors on them are counted, never fatal, while errors on other
// connections of the process (a toolkit's) go to whatever handler was there before.

#include <X11/Xlib.h>

#include <memory>

namespace corvanel::platform::x11 {

struct DisplayCloser {
    void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to $DISPLAY, or null when there is no X server to reach.
DisplayPtr open_display();

// How many protocol errors have arrived on `display` so far. Compare the count before and
// after a request (with XSync in between) to see whether the request failed.
unsigned long error_count(Display* display);

// The X error code of the last protocol error on `display` (0 when none came).
int last_error_code(Display* display);

// True once the connection broke (the X server went away). Xlib doesn't end the program
// for it; the connection is of no further use and should be closed and opened anew.
bool connection_lost(Display* display);

}  // namespace corvanel::platform::x11
