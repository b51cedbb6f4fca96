#include "core/profiles_reload.h"

#include <fmt/format.h>

#include "log/log.h"

namespace corvanel::core {

void reload_profiles(Shared& shared) {
    const auto mapping = profiles::installed_plugin_actions();
    reload_profiles(shared, *mapping);
}

void reload_profiles(Shared& shared, const profiles::PluginActionMap& mapping) {
    // A save, a delete or another reload that lands while the folder is read would be undone
    // by the list read before it, so the folder is read again until nothing changed the
    // profiles meanwhile.
    // Past the last try the profiles in memory stay: they are what the commands left.
    constexpr int kTries = 8;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::vector<profiles::Profile> previous;
        std::uint64_t edits = 0;
        {
            const auto main = shared.lock();
            edits = main->profile_edits;
            previous.reserve(main->profile_list.size());
            for (const auto& profile : main->profile_list)
                previous.push_back(profiles::clone_profile(profile));
        }
        std::vector<std::string> messages;
        auto loaded = profiles::load_profiles(shared.paths().profiles_folder, previous, messages, mapping);
        const std::size_t count = loaded.size();
        {
            const auto main = shared.lock();
            if (main->profile_edits != edits) continue;
            main->profile_list = std::move(loaded);
            main->profile_messages = messages;
            ++main->profile_edits;  // a reload that read before this one reads again
        }
        log::write_log_line(fmt::format("\tReloaded {} profiles", count));
        for (const auto& message : messages) log::write_log_line(message);
        notify_changed(shared);
        return;
    }
    log::write_log_line("\tProfiles kept changing while they were read again; kept the ones in memory");
}

}  // namespace corvanel::core
