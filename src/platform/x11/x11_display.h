#pragma once

// Connections to the X server for the desktop backends. Each backend keeps connections of
// its own; protocol errors on them are counted and a broken connection is noted, neither
// ever fatal, while errors on other connections of the process (a toolkit's) go to
// whatever handler was there before.

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

namespace corvanel::platform::x11 {

// Names the X authority file in the environment (XAUTHORITY) where it isn't named, as the
// file the X libraries would read then: $HOME/.Xauthority. Without it they work that name
// out, on each connection, in one buffer of their own that they free and make again, so two
// connections being made at once write into freed memory; named, it is only read. Child
// processes inherit it, naming the file they would read anyway. Call before any thread
// starts: from a constructor that runs before main.
void name_authority_file();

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

// Gives `report` the one line that says a connection broke: once when the X server goes
// away, whatever number of connections it took, and again only after a connection was
// opened since. It is called on the thread whose request found the connection broken,
// inside Xlib, so it must make no X request.
void report_connection_loss(std::function<void(const std::string&)> report);

// Whether the X server is known to have gone away: a connection broke and none has been
// opened since. A server that couldn't be reached from the start doesn't count.
bool display_lost();

// Gives `back` a call whenever a connection is opened after one broke or couldn't be
// opened: the X server is there again. It is called on the thread that opened it, outside
// Xlib and every lock of this file, and must not wait.
void report_display_back(std::function<void()> back);

}  // namespace corvanel::platform::x11
