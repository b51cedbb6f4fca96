#pragma once

// Whether the Stream Dock app, which draws on the same decks, is running. Start-up and the
// one-second watcher ask through this seam; the import subsystem may install its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/processes.h"

namespace corvanel::core {

class StreamDockFinder {
public:
    virtual ~StreamDockFinder() = default;
    // The program file name of the running Stream Dock app as the process list gives it;
    // none when it doesn't run. Takes no lock and logs nothing.
    virtual std::optional<std::string> find() = 0;
};

// True for a program file name of the Stream Dock app: lower-cased, it begins with
// "stream dock" or is "streamdock.exe".
bool is_stream_dock_name(std::string_view name);

// The first process of the list that `is_stream_dock_name`.
class ProcessListStreamDockFinder final : public StreamDockFinder {
public:
    explicit ProcessListStreamDockFinder(std::shared_ptr<platform::Processes> processes)
        : processes_(std::move(processes)) {}
    std::optional<std::string> find() override;

private:
    std::shared_ptr<platform::Processes> processes_;
};

}  // namespace corvanel::core
