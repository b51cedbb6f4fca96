#pragma once

// The foreground-program watcher: it finds the program that owns the titled window in front
// and brings up, for each deck model, the profile whose apps list names that program. It
// looks when the desktop tells of another window in front (or of a new title or process of
// the one in front) and when the profiles change; where the desktop can't tell, four times
// a second.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared.h"
#include "platform/base/clock.h"
#include "platform/process/process_control.h"
#include "platform/desktop/windows.h"

namespace corvanel::app {

// One (deck model id, profile name) pair for each profile, in list order, that has an apps
// entry naming `program`: both trimmed, lower-cased and without trailing ".exe"s.
std::vector<std::pair<std::string, std::string>> match_app_profiles(const std::vector<profiles::Profile>& profiles,
                                                                    std::string_view program);

// The match as a map by model id, the later profile of the list winning for a model.
std::map<std::string, std::string> front_match_for(const std::vector<profiles::Profile>& profiles,
                                                   std::string_view program);

struct ForegroundServices {
    std::shared_ptr<platform::Windows> windows;
    std::shared_ptr<platform::ProcessControl> processes;
    std::uint32_t own_pid = 0;  // this program: its window in front changes nothing
};

// One tick's work, apart from the waiting: finds the program in front and, when the match
// changed, stores it as the foreground choice, logs "{} is in front" and redraws.
void foreground_tick(core::Shared& shared, const ForegroundServices& services);

// Starts the watcher on a thread of its own for the life of the process: it looks once at
// the start and then on every change the windows' watch or the redraw signal tells of;
// without a watch, every 250 ms of `clock`.
void start_foreground_thread(std::shared_ptr<core::Shared> shared, ForegroundServices services,
                             std::shared_ptr<platform::Clock> clock);

}  // namespace corvanel::app
