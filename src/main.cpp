// Corvanel's entry point: takes the quit signals before any thread starts, builds the
// real platform services and runs the program until it is asked to quit.
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/program.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/fonts.h"
#include "platform/hid_linux.h"
#include "platform/known_folders.h"
#include "platform/quit_signals.h"
#include "platform/session_state.h"

int main() {
    using namespace corvanel;
    // Blocked here, the signals stay blocked in every thread started later; they arrive
    // through a descriptor that run_program waits on.
    auto quit = platform::take_quit_signals();
    if (!quit) {
        fmt::print(stderr, "{}\n", quit.error());
        return 1;
    }
    auto env = std::make_shared<platform::ProcessEnvironment>();
    app::ProgramServices services;
    services.environment = env;
    services.folders = std::make_shared<platform::XdgKnownFolders>(*env);  // env lives in services
    services.fonts = platform::make_fontconfig_catalog();
    services.hid = platform::make_linux_hid_backend();
    services.clock = std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
    services.idle = platform::make_x11_idle_time_source();
    services.lock = platform::make_logind_lock_state_source();
    services.quit = std::move(*quit);
    return app::run_program(services);
}
