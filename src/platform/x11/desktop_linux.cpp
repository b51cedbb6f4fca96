#include "platform/desktop/desktop.h"

namespace corvanel::platform {

Desktop make_linux_desktop(std::shared_ptr<Processes> processes) {
    return {make_x11_input(),
            make_x11_windows(),
            make_linux_process_control(),
            make_desktop_opener(processes),
            make_x11_clipboard(),
            make_x11_input_watch()};
}

}  // namespace corvanel::platform
