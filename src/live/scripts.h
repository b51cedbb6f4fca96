#pragma once

// Script keys: a program of the user's choosing is run again and again while a key shows
// it, and the key shows the first line it printed, on the colour a "color:" line named.
// Keys with the same command and arguments share one entry of the script table and one
// run. The face builder records the demand (`stamp_demand`), the live poller starts the
// runs that are due, and each run writes its result back when it ends.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_state.h"
#include "platform/process/capture_spawn.h"
#include "platform/base/clock.h"

namespace corvanel::live {

// Once per poller tick: drops entries nobody has wanted for 60 s, and starts one run
// thread for every wanted entry that is due and not running.
void start_due_script_runs(const std::shared_ptr<LiveState>& state,
                           const std::shared_ptr<platform::Clock>& clock,
                           const std::shared_ptr<platform::CaptureRunner>& runner);

// What one run carries; a copy, since the entry may change or go while it runs.
struct ScriptJob {
    std::string command;
    std::vector<std::string> args;
    std::string key;
    std::uint64_t timeout = 1;  // seconds
};

// The body of a run thread: runs the program and stores its result in its entry, when
// the entry is still there.
void run_script_key(ScriptJob job, std::shared_ptr<LiveState> state, std::shared_ptr<platform::Clock> clock,
                    std::shared_ptr<platform::CaptureRunner> runner);

// The result of a program's output: the first line that isn't blank and isn't a colour
// line, and the colour the last "color:" line gave (none when that line's value isn't a
// colour).
ScriptResult script_output_result(std::string_view output);

}  // namespace corvanel::live
