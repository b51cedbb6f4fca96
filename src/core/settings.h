#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvanel::core {

// One configured OBS connection.
struct ObsHost {
    std::string name;
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const ObsHost&, const ObsHost&) = default;
};

// The record kept in "settings.json", members in the order they are written.
struct Settings {
    std::uint8_t brightness = 60;
    std::map<std::string, std::string> active;  // deck model id -> profile name
    std::vector<ObsHost> obs;
    bool start_with_windows = true;
    bool auto_update = true;
    std::uint32_t sleep_minutes = 0;
    bool sleep_when_locked = true;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace corvanel::core
