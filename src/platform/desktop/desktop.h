#pragma once

// The desktop services the key actions and the recorder use, bundled so start-up can hand
// them over in one piece and tests can replace each with its fake.

#include <functional>
#include <memory>
#include <string>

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

// The real services of an X11 session; programs are started through `processes`. When the
// X server goes away the program goes on: `log` gets one line, each service that needs X
// says it can't run meanwhile, and each connects again once a server is back.
Desktop make_linux_desktop(std::shared_ptr<Processes> processes, std::function<void(const std::string&)> log);

// Gives `back` a call whenever a connection to the X server is made after the server went
// away or couldn't be reached: on the thread that made it, which the call must not hold up.
void watch_x11_display_back(std::function<void()> back);

// Names the X authority file in the environment where it isn't named, as the file the X
// libraries would read anyway, so that connections made at once on several threads never
// work that name out in the libraries' one buffer under each other. Call before any thread
// starts: from a constructor that runs before main.
void name_x11_authority_file();

// Whether the X server is known to have gone away: a connection of the desktop services
// broke and none has been made since. Doesn't wait.
bool x11_display_lost();

}  // namespace corvanel::platform
