#pragma once

// What Claude Code's sessions are doing, for the Claude status keys. While such a key is
// shown, the status thread runs `claude agents --json` on a period (sooner after the
// link's hooks touched the poke file), turns the sessions it lists into one face and
// publishes it in the live state.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"
#include "platform/process/capture_spawn.h"
#include "platform/base/clock.h"
#include "platform/base/environment.h"
#include "platform/process/processes.h"
#include "render/key_face.h"

namespace corvanel::live {

// One Claude Code session as `claude agents --json` lists it.
struct Agent {
    std::string session_id;
    std::string status;  // "busy", "idle", "waiting" or anything else
    bool operator==(const Agent&) const = default;
};

// A run's answer: the sessions, or none for a failed run.
using AgentsRun = std::optional<std::vector<Agent>>;

// The sessions of `claude agents --json` output: a JSON array of objects with the texts
// "sessionId" and "status"; none for anything else.
AgentsRun parse_agents(std::string_view output);

// The Claude Code creature as SVG: body shifted by `offset`, arms up by `arms` (0 or 1),
// legs 0 and 1 stepping or 2 standing.
std::string claude_working_icon(float offset, int arms, int legs);

// The `claude` program: the first on the PATH (only absolute folders count), else
// "~/.local/bin/claude"; none when neither is an executable file.
std::optional<std::filesystem::path> find_claude_program(platform::Processes& processes,
                                                         const platform::Environment& environment);

// One run: `claude agents --json` with non-essential traffic turned off, at most 5 s.
// A missing program gives no sessions (not a failure).
AgentsRun run_claude_agents(platform::Processes& processes, const platform::Environment& environment,
                            platform::CaptureRunner& runner);

// What the status thread asks of the world on a tick.
struct ClaudeStatusHooks {
    std::function<bool()> link_installed;
    // The poke file's modification time; none when it is missing or unreadable.
    std::function<std::optional<std::filesystem::file_time_type>()> poke_time;
    // Starts a run whose answer comes back through a later tick.
    std::function<void()> start_run;
};

// The status thread's decisions, one tick at a time (125 ms apart), without threads or
// clocks of its own.
class ClaudeStatusTracker {
public:
    explicit ClaudeStatusTracker(ClaudeStatusHooks hooks) : hooks_(std::move(hooks)) {}

    struct Outcome {
        bool clear = false;                   // withdraw the published face
        std::optional<render::KeyFace> face;  // publish this face
    };
    // One tick at `now`; `wanted` while a status key was shown in the last 3 s; `arrived`
    // is the answer of a run that ended since the last tick.
    Outcome tick(platform::Clock::MonotonicPoint now, bool wanted, std::optional<AgentsRun> arrived);
    // Nothing published and no failures counted: a tick without a key would change
    // nothing.
    bool resting() const { return !active_ && failures_ == 0; }

private:
    using Point = platform::Clock::MonotonicPoint;
    void take(const std::vector<Agent>& agents, Point now);
    void check_poke_and_schedule(Point now);
    render::KeyFace build_face(Point now);

    ClaudeStatusHooks hooks_;
    std::uint64_t tick_ = 0;
    std::map<std::string, std::string> sessions_;
    std::map<std::string, Point> done_since_;
    bool active_ = false;
    unsigned failures_ = 0;
    bool link_installed_ = false;
    bool poke_seen_ = false;
    std::optional<std::filesystem::file_time_type> poke_time_;
    std::optional<Point> waiting_since_;
    std::optional<Point> change_pending_since_;
    std::optional<Point> last_change_;
    std::optional<Point> last_run_;
    bool run_in_flight_ = false;
    std::uint64_t frame_ = 0;
};

// The status thread's body: ticks every 125 ms on the shared clock until `stop` is
// requested, and runs `claude` through `runner` on threads of their own. While no status
// key wants it and nothing is published it sleeps until a key's face rings the Claude
// bell of the live state (or a run answers).
void claude_status_thread(std::shared_ptr<core::Shared> shared,
                          std::shared_ptr<platform::CaptureRunner> runner, std::stop_token stop);

}  // namespace corvanel::live
