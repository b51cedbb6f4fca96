/*
 * Finds windows on the X server by title and reads or messages them from outside the process that
 * owns them. The title-based functions share one search, which opens its own display connection,
 * walks the window tree from the root and hands the first viewable match to a callback before
 * closing the connection again. Results are therefore copied out inside the callback. Counting
 * popups goes its own way, looking only at the root's direct children. No state is kept between
 * calls except the error handler, which is set for the whole process.
 */
#include "window_picture.h"

#include <functional>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvanel::tools {

namespace {

// Windows come and go while the tree is read (the editor process opens and ends its window):
// an error about a window that is gone skips that window instead of ending this process, as
// Xlib's own handler would.
void ignore_x_errors() {
    // A static local is initialised once, so repeated calls don't set the handler again.
    static const auto ignore_errors = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    (void)ignore_errors;
}

// Calls `use` with the display and the first viewable window called `title`; false, without
// calling it, when there is none.
bool with_shown_window(const std::string& title, const std::function<void(Display*, Window, const XWindowAttributes&)>& use) {
    ignore_x_errors();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool found = false;
    // A std::function, because a plain lambda can't call itself by name. It looks at a window
    // before its children and stops at the first match.
    std::function<void(Window)> visit = [&](Window window) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        // The title must be equal, not just contain the text. IsViewable also requires every
        // ancestor to be mapped, so a window inside a hidden parent doesn't count.
        if (XFetchName(display, window, &name) && name != nullptr && title == name &&
            XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            found = true;
            // The display and the window are good only during this call, as the connection closes
            // once the search ends.
            use(display, window, attributes);
        }
        if (name != nullptr) XFree(name);
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!found && XQueryTree(display, window, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) visit(children[i]);
            if (children != nullptr) XFree(children);
        }
    };
    visit(DefaultRootWindow(display));
    XCloseDisplay(display);
    return found;
}

}  // namespace

std::optional<render::Image> window_picture(const std::string& title) {
    std::optional<render::Image> picture;
    with_shown_window(title, [&](Display* display, Window window, const XWindowAttributes& attributes) {
        // XGetImage fails when part of the window lies off the screen; with errors ignored it then
        // gives null, and the caller gets no picture.
        XImage* shot = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (shot == nullptr) return;
        render::Image image(attributes.width, attributes.height, render::Image::rgb);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                // Reads the pixel as red, green and blue bytes from the top down: 0x20C0FF gives
                // 0x20, 0xC0 and 0xFF. This fits the usual 24-bit visuals, not other layouts.
                const auto pixel = XGetPixel(shot, x, y);
                auto* out = image.pixel(x, y);
                out[0] = (pixel >> 16) & 0xFF;
                out[1] = (pixel >> 8) & 0xFF;
                out[2] = pixel & 0xFF;
            }
        // Frees the pixel data along with the XImage.
        XDestroyImage(shot);
        picture = std::move(image);
    });
    return picture;
}

// Looks at the red channel alone, and one pixel above 0xC0 is enough: 0xC1 counts, 0xC0 doesn't,
// and a pure blue never does.
bool shows_text(const render::Image& picture) {
    for (std::uint32_t y = 0; y < picture.height(); ++y)
        for (std::uint32_t x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y)[0] > 0xC0) return true;
    return false;
}

// True means the request was sent, not that the window has closed; its program may take its time
// or decline.
bool close_window(const std::string& title) {
    return with_shown_window(title, [](Display* display, Window window, const XWindowAttributes&) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the X server delivers the event to the client that created the
        // window.
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    });
}

std::optional<std::pair<int, int>> window_origin(const std::string& title) {
    std::optional<std::pair<int, int>> origin;
    with_shown_window(title, [&](Display* display, Window window, const XWindowAttributes&) {
        int x = 0;
        int y = 0;
        Window child = 0;
        // Translates the window's own corner to root coordinates. A window manager may have put
        // the window inside a frame, and its attributes would then give the place within that
        // frame.
        if (XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
            origin = std::pair{x, y};
    });
    return origin;
}

// Also gives 0 when the display can't be opened.
int shown_popups(int min_height) {
    ignore_x_errors();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    int shown = 0;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            // override_redirect marks windows that bypass the window manager. They aren't put in a
            // frame, so they are found among the root's direct children.
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                attributes.override_redirect && attributes.height >= min_height)
                ++shown;
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(display);
    return shown;
}

}  // namespace corvanel::tools
