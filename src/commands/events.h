#pragma once

// What the program sends the editor page besides replies: "changed" after every change
// the page must see, "deck-press" while the set-up guide tests a deck, and
// "record-stopped" on every close of the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/context.h"
#include "core/shared.h"
#include "devices/deck_services.h"
#include "platform/window/shell_call.h"

namespace corvanel::commands {

// The payload of "deck-press": [code,state].
std::string deck_press_payload(std::uint8_t code, std::uint8_t state);

// The shared state's side of "changed": the event to the page, then the tray menu's
// rebuild through `refresh_tray` (nothing when empty).
class EditorChangeOutlet final : public core::ChangeOutlet {
public:
    EditorChangeOutlet(std::shared_ptr<platform::ShellEvents> events, std::function<void()> refresh_tray = {});
    void emit_changed_event() override;
    void refresh_tray() override;

private:
    std::shared_ptr<platform::ShellEvents> events_;
    std::function<void()> refresh_tray_;
};

// The deck tasks' side of "deck-press".
class EditorDeckEvents final : public devices::DeckEditorEvents {
public:
    explicit EditorDeckEvents(std::shared_ptr<platform::ShellEvents> events);
    void emit_deck_press(std::uint8_t code, std::uint8_t state) override;

private:
    std::shared_ptr<platform::ShellEvents> events_;
};

// Runs `job` on the recorder's thread, after the jobs posted before it: starting and
// stopping a recording wait on the X server, never on the loop. The thread is started by
// the jobs and ends when none is left.
void on_recorder_thread(std::function<void()> job);

// The editor window is closing: the deck under test goes back to its profile; then, on the
// recorder's thread, a recording that runs is stopped and its steps dropped, and
// "record-stopped" goes to the page whether or not one ran.
void editor_window_closed(EditorContext& context);

}  // namespace corvanel::commands
