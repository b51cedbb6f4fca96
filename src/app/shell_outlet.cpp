/*
 * Tells the editor page of changes and keeps the tray icon current by running a stored refresher
 * on the shell's event-loop thread, whichever thread asked.
 */
#include "app/shell_outlet.h"

namespace corvanel::app {

void ShellOutlet::emit_changed_event() { shell_->emit("changed", "null"); }

void ShellOutlet::refresh_tray() {
    // A copy is taken so the mutex is free while the refresher runs, which may then call
    // set_tray_refresher without deadlock.
    auto refresh = refresher();
    if (!refresh) return;
    if (shell_->on_loop_thread()) {
        refresh();
    } else {
        (void)shell_->post(std::move(refresh));  // a refused request is ignored
    }
}

void ShellOutlet::set_tray_refresher(std::function<void()> refresh) {
    std::lock_guard lock(mutex_);
    refresh_ = std::move(refresh);
}

std::function<void()> ShellOutlet::refresher() const {
    std::lock_guard lock(mutex_);
    return refresh_;
}

tl::expected<void, std::string> refresh_tray(core::Shared& shared, platform::Tray& tray,
                                             const PendingUpdateVersion& pending) {
    auto set = tray.set_menu(build_tray_menu(shared, pending));
    // The menu goes first, as its failure is the only one reported.
    if (!set) return set;
    tray.set_tooltip(tray_tooltip(shared));
    return {};
}

}  // namespace corvanel::app
