#include "live/live_state.h"

#include <glib.h>

namespace corvanel::live {

void install_live_state(core::Shared& shared) {
    shared.action().live = std::make_shared<LiveState>();
}

std::uint64_t unix_seconds(platform::Clock& clock) {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string program_key(std::string_view program) {
    std::unique_ptr<gchar, decltype(&g_free)> lower(
        g_utf8_strdown(program.data(), static_cast<gssize>(program.size())), &g_free);
    return lower ? std::string(lower.get()) : std::string(program);
}

std::string script_key_text(const profiles::Action::Script& script) {
    constexpr std::string_view separator = "\x01";
    std::string key = script.command;
    key += separator;
    for (std::size_t i = 0; i < script.args.size(); ++i) {
        if (i > 0) key += separator;
        key += script.args[i];
    }
    return key;
}

}  // namespace corvanel::live
