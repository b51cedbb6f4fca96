#pragma once

// The desktop services the key actions and the recorder use, bundled so start-up can hand
// them over in one piece and tests can replace each with its fake.

#include <memory>

#include "platform/desktop/clipboard.h"
#include "platform/desktop/input.h"
#include "platform/desktop/input_watch.h"
#include "platform/desktop/opener.h"
#include "platform/process/process_control.h"
#include "platform/process/processes.h"
#include "platform/desktop/windows.h"

namespace corvanel::platform {

struct Desktop {
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<Windows> windows;
    std::shared_ptr<ProcessControl> control;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<InputWatch> watch;
};

// The real services of an X11 session; programs are started through `processes`.
Desktop make_linux_desktop(std::shared_ptr<Processes> processes);

}  // namespace corvanel::platform
