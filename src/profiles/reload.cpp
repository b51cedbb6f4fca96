/*
 * Replaces the shared profile list: copies the old one under the lock, reads the files without it,
 * then locks again to move the result in.
 */
#include "profiles/reload.h"

#include <fmt/format.h>

#include "core/log.h"

namespace corvanel::profiles {

void reload_profiles(core::Shared& shared) {
    // Held here so the map outlives the load even if another is installed meanwhile.
    const auto mapping = installed_plugin_actions();
    reload_profiles(shared, *mapping);
}

void reload_profiles(core::Shared& shared, const PluginActionMap& mapping) {
    std::vector<Profile> previous;
    {
        const auto main = shared.lock();
        previous.reserve(main->profile_list.size());
        for (const auto& profile : main->profile_list) previous.push_back(clone_profile(profile));
    }
    std::vector<std::string> messages;
    auto loaded = load_profiles(shared.paths().profiles_folder, previous, messages, mapping);
    // Logged before the moves below; the count includes old copies kept for files that failed.
    core::write_log_line(fmt::format("\tReloaded {} profiles", loaded.size()));
    for (const auto& message : messages) core::write_log_line(message);
    {
        const auto main = shared.lock();
        main->profile_list = std::move(loaded);
        main->profile_messages = std::move(messages);
    }
    core::notify_changed(shared);
}

}  // namespace corvanel::profiles
