#pragma once

// The program's side of the editor window: "changed" to the page with the menu rebuilt on
// the event-loop thread, and the notification-area icon kept current.

#include <functional>
#include <memory>
#include <mutex>

#include "app/menu_model.h"
#include "core/shared.h"
#include "platform/tray/tray.h"
#include "platform/window/editor_window.h"

namespace corvanel::app {

// The shared state's change outlet over the editor window. Until a tray refresher is set,
// a refresh does nothing.
class ShellOutlet final : public core::ChangeOutlet {
public:
    explicit ShellOutlet(std::shared_ptr<platform::EditorWindow> shell) : shell_(std::move(shell)) {}

    void emit_changed_event() override;
    // At once on the event-loop thread; queued to it from any other.
    void refresh_tray() override;

    void set_tray_refresher(std::function<void()> refresh);

private:
    std::function<void()> refresher() const;

    std::shared_ptr<platform::EditorWindow> shell_;
    mutable std::mutex mutex_;
    std::function<void()> refresh_;
};

// Rebuilds the menu and the tooltip of `tray` from the state. A menu that can't be set
// leaves the icon as it was (and no tooltip is set); the error is returned.
tl::expected<void, std::string> refresh_tray(core::Shared& shared, platform::Tray& tray,
                                             const PendingUpdateVersion& pending);

}  // namespace corvanel::app
