#include "commands/events.h"

#include <fmt/format.h>

#include "actions/recorder.h"
#include "devices/deck_setup.h"

namespace corvanel::commands {

std::string deck_press_payload(std::uint8_t code, std::uint8_t state) { return fmt::format("[{},{}]", code, state); }

EditorChangeOutlet::EditorChangeOutlet(std::shared_ptr<platform::ShellEvents> events, std::function<void()> refresh_tray)
    : events_(std::move(events)), refresh_tray_(std::move(refresh_tray)) {}

void EditorChangeOutlet::emit_changed_event() {
    if (events_) events_->emit("changed", "null");
}

void EditorChangeOutlet::refresh_tray() {
    if (refresh_tray_) refresh_tray_();
}

EditorDeckEvents::EditorDeckEvents(std::shared_ptr<platform::ShellEvents> events) : events_(std::move(events)) {}

void EditorDeckEvents::emit_deck_press(std::uint8_t code, std::uint8_t state) {
    if (events_) events_->emit("deck-press", deck_press_payload(code, state));
}

void editor_window_closed(EditorContext& context) {
    // Whether or not a recording ran: the recorder is stopped and the page told, every time.
    (void)actions::stop_recording();
    if (context.events) context.events->emit("record-stopped", "null");
    if (context.shared) devices::release_deck_under_test(*context.shared);
}

}  // namespace corvanel::commands
