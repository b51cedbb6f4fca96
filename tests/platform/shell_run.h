#pragma once

// The window shell's options and its loop for a test: the page packed into the test, and
// a run until the test's handlers end it, or with code 1 once `limit` has passed, for a
// page that never reports back.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dbus.h"

#include "programs/editor/ui/window_assets.h"
#include "platform/window/window_bridge.h"
#include "platform/window/window_shell.h"

namespace corvanel::platform::testing {

// Serves the page the test binary packs, with its content-security policy.
inline WindowShellOptions packed_page_options() {
    WindowShellOptions options;
    options.assets = [](std::string_view path) { return editor_asset(path); };
    options.content_security_policy = std::string(editor_content_security_policy());
    return options;
}

// The same, with the page's calls handled in the test as the resident program handles
// what the editor process relays: by `*calls`, which the test sets once it has the shell.
inline WindowShellOptions packed_page_options(std::shared_ptr<ShellCallHandler> calls) {
    auto options = packed_page_options();
    options.relay = [calls](std::string message, std::function<void(std::string)> reply) {
        dispatch_bridge_message(*calls, message, std::move(reply));
    };
    return options;
}

// Starts a private session bus for a real shell and names it in the environment, with the
// accessibility bridge left off; nullptr, with the reason in `error`, when it can't.
inline std::unique_ptr<corvanel::testing::PrivateBus> shell_session_bus(std::string& error) {
    auto bus = corvanel::testing::PrivateBus::start(error);
    if (bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    return bus;
}

inline int run_within(WindowShell& shell, std::chrono::seconds limit) {
    std::mutex mutex;
    std::condition_variable finished;
    bool ended = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return ended; })) shell.quit(1);
    });
    const int code = shell.run();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    finished.notify_all();
    watch.join();
    return code;
}

}  // namespace corvanel::platform::testing
