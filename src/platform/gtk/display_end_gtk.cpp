// How the editor process ends when its X display goes away.
#include <unistd.h>

#include <atomic>

#include "platform/gtk/window_gtk.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
#include <gdk/gdkx.h>

namespace corvanel::platform {

namespace {

std::atomic<int> g_code{1};

// Xlib calls this when a connection of the process breaks; it never returns.
int on_display_lost(Display*) { ::_exit(g_code.load()); }

}  // namespace

void end_with_the_display(int code) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    g_code.store(code);
    XSetIOErrorHandler(&on_display_lost);
}

}  // namespace corvanel::platform
