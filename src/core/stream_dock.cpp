/*
 * Matches process names against the Stream Dock app without regard to ASCII case; a finder built
 * without a process list answers none, just as when nothing matches.
 */
#include "core/stream_dock.h"

#include "base/ascii_text.h"

namespace corvanel::core {

bool is_stream_dock_name(std::string_view name) {
    const std::string lower = base::ascii_lower(name);
    return lower.starts_with("stream dock") || lower == "streamdock.exe";
}

std::optional<std::string> ProcessListStreamDockFinder::find() {
    if (!processes_) return std::nullopt;
    for (auto& process : processes_->list()) {
        if (is_stream_dock_name(process.name)) return std::move(process.name);
    }
    return std::nullopt;
}

}  // namespace corvanel::core
