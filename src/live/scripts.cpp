#include "live/scripts.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "json/utf8.h"
#include "platform/base/thread_name.h"
#include "render/icons/text.h"

namespace corvanel::live {

namespace {

// What a script may print that is kept; the face shows one short line of it.
constexpr std::size_t kScriptOutputCap = 64 * 1024;
// An entry lives on this long after the last face that wanted it ran out.
constexpr std::uint64_t kKeptFor = 60;
// The longest time limit a run is given, whatever the key says.
constexpr std::uint64_t kLongestTimeout = 24 * 60 * 60;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Output cut at the cap may end inside a character: that partial character is dropped.
std::string_view whole_characters(std::string_view text, bool truncated) {
    if (json::is_valid_utf8(text)) return text;
    if (truncated) {
        for (std::size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut) {
            const auto shorter = text.substr(0, text.size() - cut);
            if (json::is_valid_utf8(shorter)) return shorter;
        }
    }
    return {};
}

}  // namespace

ScriptResult script_output_result(std::string_view output) {
    ScriptResult result;
    bool have_text = false;
    while (!output.empty()) {
        const auto newline = output.find('\n');
        std::string_view line = output.substr(0, newline);
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = icons::trim_white_space(line);
        if (line.empty()) continue;
        if (line.starts_with("color:")) {
            const auto rgb = icons::parse_hex_colour(icons::trim_white_space(line.substr(6)));
            result.colour = rgb ? std::optional(render::Rgb{(*rgb)[0], (*rgb)[1], (*rgb)[2]}) : std::nullopt;
        } else if (!have_text) {
            result.text = std::string(line);
            have_text = true;
        }
    }
    return result;
}

void run_script_key(ScriptJob job, std::shared_ptr<LiveState> state, std::shared_ptr<platform::Clock> clock,
                    std::shared_ptr<platform::CaptureRunner> runner) {
    platform::CaptureRequest request;
    request.program = job.command;
    request.args = job.args;
    request.timeout = std::chrono::seconds(std::min(job.timeout, kLongestTimeout));
    request.output_cap = kScriptOutputCap;
    const platform::CaptureResult run = runner->run(request);

    ScriptResult result;
    switch (run.outcome) {
        case platform::CaptureResult::Outcome::not_started:
            result.text = "can't run";
            break;
        case platform::CaptureResult::Outcome::timed_out:
            result.text = "timed out";
            break;
        case platform::CaptureResult::Outcome::finished:
        case platform::CaptureResult::Outcome::read_failed:
            result = script_output_result(whole_characters(run.output, run.truncated));
            break;
    }

    const std::uint64_t now = unix_seconds(*clock);
    auto scripts = state->scripts.lock();
    const auto entry = scripts->find(job.key);
    if (entry == scripts->end()) return;  // nobody wants it any more
    entry->second.result = std::move(result);
    entry->second.running = false;
    entry->second.next_due = saturating_add(now, entry->second.every);
}

void start_due_script_runs(const std::shared_ptr<LiveState>& state,
                           const std::shared_ptr<platform::Clock>& clock,
                           const std::shared_ptr<platform::CaptureRunner>& runner) {
    const std::uint64_t now = unix_seconds(*clock);
    std::vector<ScriptJob> jobs;
    {
        auto scripts = state->scripts.lock();
        std::erase_if(*scripts, [&](const auto& item) {
            return saturating_add(item.second.wanted_until, kKeptFor) <= now;
        });
        for (auto& [key, entry] : *scripts) {
            if (entry.wanted_until > now && !entry.running && entry.next_due <= now) {
                entry.running = true;
                jobs.push_back({entry.command, entry.args, entry.key, entry.timeout});
            }
        }
    }
    for (auto& job : jobs) {
        const std::string key = job.key;
        try {
            platform::named_thread("script run", [job = std::move(job), state, clock, runner]() mutable {
                run_script_key(std::move(job), state, clock, runner);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to run it: the entry is free again for the next tick.
            auto scripts = state->scripts.lock();
            if (const auto entry = scripts->find(key); entry != scripts->end()) entry->second.running = false;
        }
    }
}

}  // namespace corvanel::live
