/*
 * A background thread follows the window in front and chooses deck profiles by its program. Each
 * look goes from window to process to program file name, matches that name against the profiles'
 * app lists, and stores the result per device in the shared state. If the match is the same as
 * before, the look ends without a notification. Looks are triggered by desktop and redraw events
 * where the desktop can be watched, and by a timer otherwise.
 */
#include "app/foreground.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "actions/audio.h"
#include "json/utf8.h"
#include "log/log.h"
#include "platform/base/thread_name.h"

namespace corvanel::app {

// Both names go through the same normalization, so they compare alike however each is written. A
// profile appears once even if several of its apps match, and the results keep the order of the
// profile list.
std::vector<std::pair<std::string, std::string>> match_app_profiles(const std::vector<profiles::Profile>& profiles,
                                                                    std::string_view program) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto wanted = actions::normalize_program_name(program);
    for (const auto& profile : profiles) {
        const bool names = std::any_of(profile.apps.begin(), profile.apps.end(), [&](const std::string& app) {
            return actions::normalize_program_name(app) == wanted;
        });
        if (names) out.emplace_back(profile.device, profile.name);
    }
    return out;
}

std::map<std::string, std::string> front_match_for(const std::vector<profiles::Profile>& profiles,
                                                   std::string_view program) {
    std::map<std::string, std::string> out;
    // Later entries overwrite earlier ones: if two profiles for the same device list the program,
    // the one further down the list wins.
    for (auto& [model, name] : match_app_profiles(profiles, program)) out[model] = std::move(name);
    return out;
}

void foreground_tick(core::Shared& shared, const ForegroundServices& services) {
    if (!services.windows || !services.processes) return;
    const auto window = services.windows->foreground();
    if (!window) return;
    const auto entry = services.windows->describe(*window);
    // Leaves the last match standing when the window can't be identified or belongs to this
    // program, so bringing the editor to the front doesn't switch the decks. An identified program
    // that no profile lists does replace it, with an empty match.
    if (!entry || entry->title.empty() || entry->pid == 0 || entry->pid == services.own_pid) return;
    const auto path = services.processes->image_path(entry->pid);
    if (!path || !path->has_filename()) return;
    const std::string program = path->filename().native();
    {
        const auto main = shared.lock();
        auto match = front_match_for(main->profile_list, program);
        if (match == main->front_match) return;
        // The choice starts over from the new match, replacing whatever it held. It is copied
        // first because the next line moves `match` away. The lock ends with this block, so
        // logging and notifying happen without it.
        main->front_choice = match;
        main->front_match = std::move(match);
    }
    // A file name on Linux can be any bytes, so it is made valid UTF-8 for the log.
    log::write_log_line(fmt::format("{} is in front", json::lossy_utf8(program)));
    core::notify_changed(shared);
}

namespace {

// How often the window in front is looked at where the desktop can't tell of changes.
constexpr std::chrono::milliseconds kLookEvery{250};

// Looks whenever the desktop tells of a change of the window in front, and whenever the
// profiles or anything else that redraws the decks changed, since a profile renamed,
// removed or given a new apps list changes the match as much as another window does.
[[noreturn]] void follow_front(core::Shared& shared, const ForegroundServices& services, platform::Clock& clock,
                               platform::Bell& bell) {
    auto& redraw = shared.redraw_signal();
    // Zero means that no waiter has been added yet.
    std::uint64_t waiter = 0;
    for (;;) {
        if (waiter != 0) redraw.remove_waiter(waiter);
        // Added before the look, so a change made while `foreground_tick` runs still rings the
        // bell. Added afterwards, such a change could go unnoticed until the next event. The old
        // waiter is removed first, so they don't pile up.
        waiter = redraw.add_waiter(redraw.generation(), [&bell] { bell.ring(); });
        foreground_tick(shared, services);
        clock.wait_until(platform::Clock::forever, bell);
    }
}

}  // namespace

// The thread is detached and runs without end, so the lambda owns the state, services and clock it
// uses.
void start_foreground_thread(std::shared_ptr<core::Shared> shared, ForegroundServices services,
                             std::shared_ptr<platform::Clock> clock) {
    platform::named_thread("foreground", [shared = std::move(shared), services = std::move(services),
                                           clock = std::move(clock)] {
        if (services.windows) {
            // Shared with the callback, so the bell exists as long as either side can use it.
            auto bell = std::make_shared<platform::Bell>();
            if (auto watch = services.windows->watch_front([bell] { bell->ring(); })) {
                // Doesn't return, which keeps `watch` alive for as long as the thread runs. The
                // timer loop below is reached when there is no window service or watching couldn't
                // start.
                follow_front(*shared, services, *clock, *bell);
            }
        }
        for (;;) {
            clock->sleep_for(kLookEvery);
            foreground_tick(*shared, services);
        }
    }).detach();
}

}  // namespace corvanel::app
