// How the editor process ends when its X display goes away.
#include "platform/gtk/display_end_gtk.h"

#include <unistd.h>

#include <atomic>

#include "platform/gtk/window_gtk.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
#include <gdk/gdkx.h>

namespace corvanel::platform {

namespace {

// The exit code asked for; 0 until end_with_the_display.
std::atomic<int> g_code{0};

// Xlib calls this when a connection of the process breaks; it never returns.
int on_display_lost(Display*) { ::_exit(g_code.load()); }

}  // namespace

void put_display_end_in_place() {
    if (g_code.load() == 0) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    XSetIOErrorHandler(&on_display_lost);
}

void end_with_the_display(int code) {
    g_code.store(code);
    put_display_end_in_place();
}

}  // namespace corvanel::platform
