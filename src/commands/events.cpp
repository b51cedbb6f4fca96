#include "commands/events.h"

#include <fmt/format.h>

#include "actions/recorder.h"
#include "devices/deck_setup.h"
#include "log/log.h"
#include "platform/base/job_threads.h"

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

void on_recorder_thread(std::function<void()> job) {
    // The recording is the process's own, and so is its thread. Never destroyed: its thread
    // may still run a job while the process exits.
    static auto* const recorder = new platform::JobThreads({.name = "recorder",
                                                             .threads = 1,
                                                             .keep_idle = false,
                                                             .max_waiting = platform::JobThreads::kUnbounded,
                                                             .limit = std::nullopt,
                                                             .spare_threads = 0,
                                                             .clock = nullptr,
                                                             .report = log::unexpected_error_logger("The recorder")});
    // Refused only when the system won't start its thread: the job is dropped, and a reply
    // handle in it tells the page the command ended without an answer.
    (void)recorder->post(std::move(job));
}

void editor_window_closed(EditorContext& context) {
    if (context.shared) devices::release_deck_under_test(*context.shared);
    // Whether or not a recording ran: the recorder is stopped and the page told, every time,
    // in turn with the page's own record commands.
    on_recorder_thread([events = context.events] {
        (void)actions::stop_recording();
        if (events) events->emit("record-stopped", "null");
    });
}

}  // namespace corvanel::commands
