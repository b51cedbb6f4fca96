#include "core/stream_dock.h"

#include <algorithm>

namespace corvanel::core {

bool is_stream_dock_name(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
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
