#include "app/menu_events.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "actions/executor.h"
#include "app/menu_model.h"
#include "core/settings_file.h"
#include "log/log.h"

namespace corvanel::app {

namespace {

// The decimal number after `prefix` in `id`, as the menu writes it; none when `id` has
// another prefix or the rest isn't a whole number of type T.
template <typename T>
std::optional<T> number_after(std::string_view id, std::string_view prefix) {
    if (!id.starts_with(prefix)) return std::nullopt;
    id.remove_prefix(prefix.size());
    if (id.empty() || id.front() < '0' || id.front() > '9') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (error != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return value;
}

// What a switch's id `id` sets it to ("{prefix}:on" or "{prefix}:off"); none for another id.
std::optional<bool> switch_to(std::string_view id, std::string_view prefix) {
    if (!id.starts_with(prefix) || !id.substr(prefix.size()).starts_with(':')) return std::nullopt;
    id.remove_prefix(prefix.size() + 1);
    if (id == "on") return true;
    if (id == "off") return false;
    return std::nullopt;
}

// Whom a change concerns besides the editor page and the menu: the decks' pictures
// (Redraw), nobody else (Changed), or the decks' sleep check (Sleep).
enum class Signal { Redraw, Changed, Sleep };

// Changes the settings and signals; settings the file refuses are left as they were, logged.
template <typename Change>
void change_setting(core::Shared& shared, Signal signal, Change&& change) {
    if (!core::change_settings(shared, std::forward<Change>(change)).taken) return;
    if (signal == Signal::Redraw) {
        core::notify_changed(shared);
    } else {
        if (signal == Signal::Sleep) shared.tick_signal().bump();
        core::emit_changed(shared);
    }
}

}  // namespace

void start_quit(core::Shared& shared, const MenuHooks& hooks) {
    shared.lock()->shutting_down = true;
    shared.redraw_signal().bump();
    actions::send_sound_command(shared.action().sounds, core::SoundCommand::StopAll{});
    if (hooks.finish_quit) hooks.finish_quit();
}

void on_menu_event(core::Shared& shared, const MenuHooks& hooks, std::string_view id) {
    log::write_log_line(fmt::format("Tray: {}", id));

    if (id.starts_with("profile:")) {
        bool taken = false;
        {
            auto main = shared.lock();
            if (const auto* profile = profile_of_item(main->profile_list, id)) {
                const std::string device = profile->device;
                const std::string name = profile->name;
                taken = core::choose_shown_profile(shared, main, device, name).taken;
            }
        }
        if (taken) core::notify_changed(shared);
    } else if (const auto level = number_after<std::uint8_t>(id, "brightness:")) {
        change_setting(shared, Signal::Redraw, [&](core::Settings& next) { next.brightness = *level; });
    } else if (const auto minutes = number_after<std::uint32_t>(id, "sleep:")) {
        change_setting(shared, Signal::Sleep, [&](core::Settings& next) { next.sleep_minutes = *minutes; });
    } else if (const auto locked = switch_to(id, "sleep-lock")) {
        change_setting(shared, Signal::Sleep,
                       [&](core::Settings& next) { next.sleep_when_locked = *locked; });
    } else if (const auto autostart = switch_to(id, "autostart")) {
        const bool taken = core::change_settings(shared, [&](core::Settings& next) {
                               next.start_with_windows = *autostart;
                           }).taken;
        if (!taken) return;
        if (hooks.set_autostart) hooks.set_autostart(*autostart);
        core::emit_changed(shared);
    } else if (const auto auto_update = switch_to(id, "auto-update")) {
        change_setting(shared, Signal::Changed,
                       [&](core::Settings& next) { next.auto_update = *auto_update; });
    } else if (id == kCheckForUpdatesItem) {
        if (hooks.check_for_updates) hooks.check_for_updates();
    } else if (id.starts_with(kInstallUpdatePrefix) && id.size() > kInstallUpdatePrefix.size()) {
        if (hooks.install_update) hooks.install_update(std::string(id.substr(kInstallUpdatePrefix.size())));
    } else if (id == "open") {
        if (hooks.show_main_window) hooks.show_main_window();
    } else if (id == "quit-stream-dock") {
        if (hooks.quit_stream_dock) hooks.quit_stream_dock();
    } else if (id == "quit") {
        if (hooks.ask_before_quit) {
            hooks.ask_before_quit([&shared, hooks] { start_quit(shared, hooks); });
        } else {
            start_quit(shared, hooks);
        }
    }
}

}  // namespace corvanel::app
