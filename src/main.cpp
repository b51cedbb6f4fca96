// Corvanel's entry point: runs the start-up steps and ends with their outcome.
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "core/startup.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

int main() {
    const corvanel::platform::ProcessEnvironment env;
    const corvanel::platform::XdgKnownFolders folders(env);
    auto started = corvanel::core::start_up(folders, {corvanel::platform::make_fontconfig_catalog(), nullptr});
    if (!started) {
        fmt::print(stderr, "{}\n", started.error());
        return 1;
    }
    return 0;
}
