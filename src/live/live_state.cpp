#include "live/live_state.h"

#include <glib.h>

namespace corvanel::live {

void install_live_state(core::Shared& shared) {
    shared.action().live = std::make_shared<LiveState>();
}

void stamp_wanted(Stamp& stamp, std::uint64_t until, platform::Bell& bell) {
    if (stamp.exchange(until, std::memory_order_relaxed) != until) bell.ring();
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

namespace {

// A part of a script key text: as it is, except that U+0001 and U+0002 inside it are
// marked with a U+0002 in front, so that no two commands and argument lists share a text.
void append_key_part(std::string& key, std::string_view part) {
    for (const char c : part) {
        if (c == '\x01' || c == '\x02') key += '\x02';
        key += c;
    }
}

}  // namespace

std::string script_key_text(const profiles::ScriptCommand& script) {
    std::string key;
    append_key_part(key, script.command);
    key += '\x01';
    for (std::size_t i = 0; i < script.args.size(); ++i) {
        if (i > 0) key += '\x01';
        append_key_part(key, script.args[i]);
    }
    return key;
}

}  // namespace corvanel::live
