/*
 * Gathers the X11, process and opener parts into one `Desktop`, with `log` handed to the x11 layer
 * before any part is made, and passes the remaining display calls straight on to that layer.
 */
#include "platform/desktop/desktop.h"

#include "platform/x11/x11_display.h"

namespace corvanel::platform {

Desktop make_linux_desktop(std::shared_ptr<Processes> processes, std::function<void(const std::string&)> log) {
    x11::report_connection_loss(std::move(log));
    return {make_x11_input(),
            make_x11_windows(),
            make_linux_process_control(),
            make_desktop_opener(processes),
            make_x11_clipboard(),
            make_x11_input_watch()};
}

void watch_x11_display_back(std::function<void()> back) { x11::report_display_back(std::move(back)); }

bool x11_display_lost() { return x11::display_lost(); }

void name_x11_authority_file() { x11::name_authority_file(); }

}  // namespace corvanel::platform
