#include "app/watch.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/profiles_reload.h"
#include "log/log.h"
#include "platform/base/thread_name.h"
#include "profiles/storage.h"
#include "render/icons/theme_list.h"

namespace corvanel::app {

namespace fs = std::filesystem;

namespace {

FolderStamp stamp_of(std::string name, const fs::path& path) {
    FolderStamp stamp{std::move(name), std::nullopt, std::nullopt};
    std::error_code ec;
    const auto size = fs::file_size(path, ec);  // none for a folder
    if (!ec) stamp.size = size;
    const auto modified = fs::last_write_time(path, ec);
    if (!ec) stamp.modified = modified;
    return stamp;
}

}  // namespace

Fingerprint profiles_fingerprint(const fs::path& folder) {
    Fingerprint out;
    for (const auto& file : profiles::list_profile_files(folder)) out.push_back(stamp_of(file.filename().native(), file));
    return out;
}

Fingerprint packs_fingerprint(const fs::path& packs_folder) {
    Fingerprint out;
    std::error_code ec;
    for (fs::directory_iterator theme(packs_folder, ec), end; !ec && theme != end; theme.increment(ec)) {
        std::error_code type_ec;
        if (!theme->is_directory(type_ec) || theme->is_symlink(type_ec)) continue;
        const auto theme_name = theme->path().filename().native();
        std::error_code inner_ec;
        for (fs::directory_iterator entry(theme->path(), inner_ec); !inner_ec && entry != end;
             entry.increment(inner_ec)) {
            out.push_back(stamp_of(theme_name + "/" + entry->path().filename().native(), entry->path()));
        }
    }
    std::sort(out.begin(), out.end(), [](const FolderStamp& a, const FolderStamp& b) { return a.name < b.name; });
    return out;
}

OneSecondWatcher::OneSecondWatcher(std::shared_ptr<core::Shared> shared, WatchServices services)
    : shared_(std::move(shared)),
      services_(std::move(services)),
      packs_folder_(shared_->paths().data_folder / "packs"),
      light_(services_.kept_scheme && services_.kept_scheme->color_scheme() == platform::ColorScheme::light) {
    // The mode first: the decks, which start just before, draw their "Auto" keys with it.
    check_mode();
    profiles_ = profiles_fingerprint(shared_->paths().profiles_folder);
    packs_ = packs_fingerprint(packs_folder_);
}

void OneSecondWatcher::tick() {
    if (tick_ % 3 == 0) {
        check_mode();
        check_stream_dock();
        check_packs();
    }
    ++tick_;
    check_profiles();
}

void OneSecondWatcher::check_mode() {
    // The desktop's light or dark mode: keys of the "Auto" theme follow it, as kept here.
    const auto scheme =
        services_.color_scheme ? services_.color_scheme->color_scheme() : platform::ColorScheme::no_preference;
    if (services_.kept_scheme) services_.kept_scheme->set(scheme);
    if (const bool now = scheme == platform::ColorScheme::light; now != light_) {
        light_ = now;
        core::notify_changed(*shared_);
    }
}

void OneSecondWatcher::check_stream_dock() {
    auto& shared = *shared_;
    if (shared.lock()->connected_decks.empty()) return;
    // The Stream Dock app: looked for without a lock, swapped in under it.
    auto found = services_.stream_dock ? services_.stream_dock->find() : std::nullopt;
    bool changed = false;
    {
        const auto main = shared.lock();
        changed = main->stream_dock_exe != found;
        main->stream_dock_exe = found;
    }
    if (changed) {
        log::write_log_line(found ? "Stream Dock started; it also draws on the deck" : "Stream Dock closed");
        core::emit_changed(shared);
    }
}

void OneSecondWatcher::check_packs() {
    if (auto packs = packs_fingerprint(packs_folder_); packs != packs_) {
        packs_ = std::move(packs);
        icons::reload_themes_and_log(packs_folder_);
        core::notify_changed(*shared_);
    }
}

void OneSecondWatcher::check_profiles() {
    if (auto profiles = profiles_fingerprint(shared_->paths().profiles_folder); profiles != profiles_) {
        profiles_ = std::move(profiles);
        core::reload_profiles(*shared_);
    }
}

namespace {

constexpr std::size_t kProfilesFolder = 0;
constexpr std::size_t kPacksFolder = 1;
// The packs fingerprint reads the entries of each theme folder, whose times change with
// what lies in them: two levels of folders below the packs folder count.
constexpr int kPacksDepth = 2;

// The watcher told of changes: it sleeps until a folder reports one or the next three-second
// check of the mode and the Stream Dock app is due. A folder the system couldn't watch whole
// is listed as the polling form would list it, and only then does the watcher wake every
// second.
[[noreturn]] void watch_with_notice(const std::shared_ptr<core::Shared>& shared, const WatchServices& services,
                                    platform::Clock& clock) {
    struct Notice {
        platform::Bell bell;
        std::atomic<bool> profiles{false};
        std::atomic<bool> packs{false};
    };
    auto notice = std::make_shared<Notice>();
    // Watching begins before the first fingerprints, so no change falls between the two.
    auto watch = services.folder_watch(
        {{shared->paths().profiles_folder, 0}, {shared->paths().data_folder / "packs", kPacksDepth}},
        [notice](std::size_t folder) {
            (folder == kProfilesFolder ? notice->profiles : notice->packs).store(true);
            notice->bell.ring();
        });
    OneSecondWatcher watcher(shared, services);
    const auto polled = [&](std::size_t folder) { return !watch || !watch->complete(folder); };
    auto next_third = clock.monotonic_now() + std::chrono::seconds(3);
    auto next_second = clock.monotonic_now() + std::chrono::seconds(1);
    for (;;) {
        const auto deadline = polled(kProfilesFolder) ? std::min(next_third, next_second) : next_third;
        clock.wait_until(deadline, notice->bell);
        const auto now = clock.monotonic_now();
        if (now >= next_third) {
            watcher.check_mode();
            watcher.check_stream_dock();
            if (polled(kPacksFolder)) notice->packs.store(true);
            next_third += std::chrono::seconds(3);
            if (next_third <= now) next_third = now + std::chrono::seconds(3);
        }
        if (now >= next_second) {
            if (polled(kProfilesFolder)) notice->profiles.store(true);
            next_second += std::chrono::seconds(1);
            if (next_second <= now) next_second = now + std::chrono::seconds(1);
        }
        if (notice->packs.exchange(false)) watcher.check_packs();
        if (notice->profiles.exchange(false)) watcher.check_profiles();
    }
}

}  // namespace

void start_watcher_thread(std::shared_ptr<core::Shared> shared, WatchServices services,
                          std::shared_ptr<platform::Clock> clock) {
    platform::named_thread("one-second", [shared = std::move(shared), services = std::move(services),
                                           clock = std::move(clock)] {
        if (services.folder_watch) watch_with_notice(shared, services, *clock);
        OneSecondWatcher watcher(shared, services);
        for (;;) {
            clock->sleep_for(std::chrono::seconds(1));
            watcher.tick();
        }
    }).detach();
}

}  // namespace corvanel::app
