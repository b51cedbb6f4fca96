/*
 * Builds the set of fakes that stands in for the desktop and passes it to the code under test.
 * Each fake is held by a shared pointer, so a test can script input or read back results through
 * the same object the action code uses. The input, windows, control, opener, clipboard and watch
 * travel as one desktop value; the families also take the processes, clock and environment.
 */
#pragma once

// The desktop fakes wired into the desktop action families.

#include <memory>
#include <thread>

#include "actions/desktop.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/input.h"
#include "platform/desktop/input_watch.h"
#include "platform/base/manual_clock.h"
#include "platform/desktop/opener.h"
#include "platform/process/process_control.h"
#include "platform/process/processes.h"
#include "platform/desktop/windows.h"

namespace corvanel::testing {

struct FakeDesktop {
    std::shared_ptr<platform::RecordingInput> input = std::make_shared<platform::RecordingInput>();
    std::shared_ptr<platform::FakeWindows> windows = std::make_shared<platform::FakeWindows>();
    std::shared_ptr<platform::FakeProcessControl> control = std::make_shared<platform::FakeProcessControl>();
    std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<platform::ScriptedInputWatch> watch = std::make_shared<platform::ScriptedInputWatch>();
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::FakeEnvironment> environment = std::make_shared<platform::FakeEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"HOME", "/home/ada"}});

    // Copies the pointers and not the fakes, so desktops made by repeated calls still share one
    // state.
    platform::Desktop desktop() const { return {input, windows, control, opener, clipboard, watch}; }
    actions::ActionFamilies families() const {
        return actions::desktop_families({desktop(), processes, clock, environment});
    }
};

}  // namespace corvanel::testing
