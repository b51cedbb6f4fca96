/*
 * Polls the claude program for its sessions and turns them into one key face. The status thread
 * does the waiting and the publishing, while the tracker decides from the time, the demand and the
 * latest answer. A tick starts a run through a hook, the run leaves its answer in a mailbox from a
 * thread of its own, and a later tick takes it into the session table that the face is built from.
 * The tracker is touched by the status thread alone and has no lock; the mailbox and the published
 * face are shared.
 */
#include "live/claude_status.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/claude_link.h"
#include "live/claude_settings.h"
#include "live/live_state.h"
#include "platform/base/thread_name.h"
#include "render/live_keys.h"

namespace corvanel::live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Point = platform::Clock::MonotonicPoint;

constexpr render::Rgb kAmber{0xF2, 0xA3, 0x3A};
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};
constexpr std::size_t kAgentsOutputCap = 1024 * 1024;
// The first two failures in a row leave the last sessions in place; the third empties the table.
constexpr unsigned kFailuresUntilGone = 3;

// Cuts fractions off, so an age of 59.9 s still passes a test for less than 60.
std::int64_t whole_seconds(Point from, Point to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool any_status(const std::map<std::string, std::string>& sessions, std::string_view status) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s.second == status; });
}

}  // namespace

AgentsRun parse_agents(std::string_view output) {
    if (!json_nesting_within(output)) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value and becomes a failed run
    // instead of a throw.
    const auto value = nlohmann::json::parse(output, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    std::vector<Agent> agents;
    for (const auto& item : value) {
        // One malformed item rejects the whole answer, since a partial list would make sessions
        // look ended. An empty array is a good answer with no sessions.
        if (!item.is_object()) return std::nullopt;
        const auto id = item.find("sessionId");
        const auto status = item.find("status");
        if (id == item.end() || status == item.end() || !id->is_string() || !status->is_string())
            return std::nullopt;
        agents.push_back({id->get<std::string>(), status->get<std::string>()});
    }
    return agents;
}

std::string claude_working_icon(float offset, int arms, int legs) {
    // Legs 0 shortens the second and fourth leg, 1 the first and third, and 2 none.
    const char* h1 = legs == 1 ? "0.5" : "1";
    const char* h2 = legs == 0 ? "0.5" : "1";
    const int arm_y = 2 - arms;
    // The shift applies before the scaling, so an offset of 0.5 moves the body by 1 unit of the
    // view box. Full legs end at (4 + 1) * 3.6 = 18, its bottom edge.
    return fmt::format(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1 0 38 18" shape-rendering="crispEdges">)svg"
        R"svg(<g transform="scale(2 3.6) translate({} 0)" fill="#D97757">)svg"
        R"svg(<rect x="3" y="0" width="12" height="4"/>)svg"
        R"svg(<rect x="1" y="{}" width="2" height="1"/>)svg"
        R"svg(<rect x="15" y="{}" width="2" height="1"/>)svg"
        R"svg(<rect x="5" y="1" width="1" height="1" fill="#1a1a1a"/>)svg"
        R"svg(<rect x="12" y="1" width="1" height="1" fill="#1a1a1a"/>)svg"
        R"svg(<rect x="4" y="4" width="1" height="{}"/>)svg"
        R"svg(<rect x="6" y="4" width="1" height="{}"/>)svg"
        R"svg(<rect x="11" y="4" width="1" height="{}"/>)svg"
        R"svg(<rect x="13" y="4" width="1" height="{}"/>)svg"
        R"svg(</g></svg>)svg",
        offset, arm_y, arm_y, h1, h2, h1, h2);
}

std::optional<fs::path> find_claude_program(platform::Processes& processes,
                                            const platform::Environment& environment) {
    if (auto found = processes.find_program("claude")) return found;
    const auto home = environment.get("HOME");
    // An empty HOME would turn the fallback into a path relative to the working folder.
    if (!home || home->empty()) return std::nullopt;
    const fs::path local = fs::path(*home) / ".local/bin/claude";
    if (platform::is_executable_file(local)) return local;
    return std::nullopt;
}

AgentsRun run_claude_agents(platform::Processes& processes, const platform::Environment& environment,
                            platform::CaptureRunner& runner) {
    const auto program = find_claude_program(processes, environment);
    if (!program) return std::vector<Agent>{};
    platform::CaptureRequest request;
    request.program = program->string();
    request.args = {"agents", "--json"};
    request.extra_environment = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    request.timeout = 5s;
    request.output_cap = kAgentsOutputCap;
    const auto run = runner.run(request);
    if (run.outcome != platform::CaptureResult::Outcome::finished || run.truncated) return std::nullopt;
    return parse_agents(run.output);
}

// The answer is taken before the demand is looked at, so a good one that arrives after the last
// key left is cleared again in the same tick.
ClaudeStatusTracker::Outcome ClaudeStatusTracker::tick(Point now, bool wanted,
                                                       std::optional<AgentsRun> arrived) {
    Outcome outcome;
    if (arrived) {
        // Nothing else ends a run, so each start_run must lead to an answer, even a failed one, or
        // no further run starts.
        run_in_flight_ = false;
        if (*arrived) {
            failures_ = 0;
            take(**arrived, now);
        } else if (++failures_ >= kFailuresUntilGone) {
            take({}, now);
        }
    }
    if (!wanted) {
        failures_ = 0;
        if (active_) {
            sessions_.clear();
            done_since_.clear();
            active_ = false;
            outcome.clear = true;
            poke_seen_ = false;
            waiting_since_.reset();
            change_pending_since_.reset();
            // Forgetting the last run makes the next wanted tick start one at once, unless one is
            // still in flight.
            last_run_.reset();
        }
        return outcome;
    }
    // Looked up every 40 ticks, about 5 s, and before a first run, because the run period depends
    // on it.
    if (!last_run_ || tick_ % 40 == 0) link_installed_ = hooks_.link_installed();
    // The poke file is read every second tick, about 250 ms. A touch during a run is noticed
    // afterwards, as the stored time is still the old one.
    if (tick_ % 2 == 0 && !run_in_flight_) check_poke_and_schedule(now);
    if (active_) outcome.face = build_face(now);
    ++tick_;
    return outcome;
}

// Compares the new list with the old table before replacing it, as only a step from busy to idle
// counts as done. A session first seen idle gets no done mark.
void ClaudeStatusTracker::take(const std::vector<Agent>& agents, Point now) {
    active_ = true;
    for (const auto& agent : agents) {
        if (agent.status == "idle") {
            const auto before = sessions_.find(agent.session_id);
            if (before != sessions_.end() && before->second == "busy") done_since_[agent.session_id] = now;
        } else {
            done_since_.erase(agent.session_id);
        }
    }
    sessions_.clear();
    for (const auto& agent : agents) sessions_[agent.session_id] = agent.status;
}

void ClaudeStatusTracker::check_poke_and_schedule(Point now) {
    const auto poke = hooks_.poke_time();
    if (any_status(sessions_, "waiting")) {
        if (!waiting_since_) waiting_since_ = now;
    } else {
        waiting_since_.reset();
    }
    const bool changed = (poke && (!poke_seen_ || poke != poke_time_)) || (!poke && poke_seen_);
    if (changed && last_run_) {
        if (!change_pending_since_) change_pending_since_ = now;
        last_change_ = now;
    }
    if (poke) poke_time_ = poke;
    poke_seen_ = poke.has_value();

    // With the link, pokes bring runs forward, so the plain period is 30 s instead of 5 s. While a
    // session waits it is 2 s for the first minute, then 10 s.
    std::int64_t period = 5;
    if (link_installed_) {
        period = 30;
        if (waiting_since_) period = whole_seconds(*waiting_since_, now) < 60 ? 2 : 10;
    }
    const bool never_ran = !last_run_;
    const std::int64_t since_run = never_ran ? 0 : whole_seconds(*last_run_, now);
    bool start = never_ran || since_run >= period;
    // A change starts a run once pokes have been quiet for 1 s, or 3 s after the first of a burst,
    // but not within 3 s of the last run. After a run at 0 s, a lone poke at 10 s starts one at
    // about 11 s; pokes every half second from 10 s on start one at about 13 s.
    if (!start && change_pending_since_ && since_run >= 3) {
        start = (last_change_ && whole_seconds(*last_change_, now) >= 1) ||
                whole_seconds(*change_pending_since_, now) >= 3;
    }
    if (!start) return;
    // Pokes still arriving as this run starts keep a change pending, so another run follows.
    if (last_change_ && whole_seconds(*last_change_, now) < 1) {
        change_pending_since_ = last_change_;
    } else {
        change_pending_since_.reset();
    }
    last_run_ = now;
    run_in_flight_ = true;
    hooks_.start_run();
}

// The first match wins, in the order waiting, busy, done, idle, none, so one waiting session hides
// three busy ones.
render::KeyFace ClaudeStatusTracker::build_face(Point now) {
    render::KeyFace face;
    const auto busy =
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.second == "busy"; });
    const bool done = std::any_of(done_since_.begin(), done_since_.end(),
                                  [&](const auto& d) { return whole_seconds(d.second, now) < 60; });
    if (any_status(sessions_, "waiting")) {
        ++frame_;
        // This bit flips every 4 frames, so at 125 ms a tick the pose changes every half second.
        const bool phase = (frame_ & 4) != 0;
        face.face_title = "Needs you";
        face.face_svg = claude_working_icon(0.0f, phase ? 1 : 0, 2);
        if (phase) face.border = kAmber;
    } else if (busy > 0) {
        ++frame_;
        const bool phase = (frame_ & 4) != 0;
        face.face_title = busy == 1 ? std::string("Working") : fmt::format("{} working", busy);
        face.face_svg = claude_working_icon(phase ? 0.5f : -0.5f, 0, frame_ % 2 == 1 ? 0 : 1);
    } else if (done) {
        face.face_title = "Done";
        face.face_svg = claude_working_icon(0.0f, 0, 2);
        face.border = kGreen;
    } else if (!sessions_.empty()) {
        // Sessions with a status other than waiting or busy land here too.
        face.face_title = "Idle";
        face.face_svg = claude_working_icon(0.0f, 0, 2);
    } else {
        face.face_title = "No Claude";
        face.face_svg = claude_working_icon(0.0f, 0, 2);
        face.dimmed = true;
    }
    return face;
}

void claude_status_thread(std::shared_ptr<core::Shared> shared,
                          std::shared_ptr<platform::CaptureRunner> runner, std::stop_token stop) {
    auto& context = shared->action();
    const std::shared_ptr<LiveState> state = context.live;
    const std::shared_ptr<platform::Clock> clock = context.clock;
    const std::shared_ptr<platform::Processes> processes = context.processes;
    const fs::path data_folder = context.data_folder;
    // The answer of the run under way; at most one run exists at a time.
    auto mailbox = std::make_shared<base::Guarded<std::optional<AgentsRun>>>();

    ClaudeStatusTracker tracker({
        .link_installed = [&] { return claude_link_installed(data_folder, *state->environment); },
        .poke_time = [&]() -> std::optional<fs::file_time_type> {
            std::error_code ec;
            const auto when = fs::last_write_time(data_folder / "claude" / "poke", ec);
            if (ec) return std::nullopt;
            return when;
        },
        .start_run =
            [&] {
                // The run's thread is detached and can outlive this function, so it shares
                // ownership of what it uses.
                auto environment = state->environment;
                // The answer rings the bell, so that a thread resting for want of a key
                // still takes it at once, as it would have on its next tick.
                auto run = [mailbox, processes, environment, runner, state] {
                    AgentsRun answer = run_claude_agents(*processes, *environment, *runner);
                    *mailbox->lock() = std::move(answer);
                    state->claude_wanted.ring();
                };
                try {
                    platform::named_thread("claude run", std::move(run)).detach();
                } catch (const std::system_error&) {
                    *mailbox->lock() = AgentsRun{};  // no thread: a failed run
                }
            },
    });

    // Without this ring a stop request would leave the thread in its endless wait.
    std::stop_callback wake_to_stop(stop, [&] { state->claude_wanted.ring(); });
    while (!stop.stop_requested()) {
        // With no status key shown and nothing published, nothing is due until a key
        // wants the status again or a run still under way answers.
        if (tracker.resting() &&
            unix_seconds(*clock) >= state->claude_wanted_until.load(std::memory_order_relaxed)) {
            clock->wait_until(platform::Clock::forever, state->claude_wanted);
        } else {
            clock->sleep_for(125ms);
        }
        if (stop.stop_requested()) break;
        // Swapping under one lock empties the mailbox, so an answer counts once. An empty outer
        // value means nothing arrived, an empty inner one a failed run.
        std::optional<AgentsRun> arrived = std::exchange(*mailbox->lock(), std::nullopt);
        const bool wanted = unix_seconds(*clock) < state->claude_wanted_until.load(std::memory_order_relaxed);
        auto outcome = tracker.tick(clock->monotonic_now(), wanted, std::move(arrived));
        if (outcome.clear) *state->claude_face.lock() = std::nullopt;
        if (outcome.face) {
            // Compared and stored under one lock; the signal is bumped after its release, and only
            // for a face that differs.
            bool changed = false;
            {
                auto published = state->claude_face.lock();
                changed = !*published || !render::key_face_eq(**published, *outcome.face);
                *published = std::move(outcome.face);
            }
            if (changed && context.claude_signal) context.claude_signal->bump();
        }
    }
}

}  // namespace corvanel::live
