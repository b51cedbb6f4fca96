#pragma once

// What the program does when the user picks an item of the notification-area menu, and
// the first, synchronous half of quitting. Runs on the event-loop thread.

#include <functional>
#include <string>
#include <string_view>

#include "core/shared.h"

namespace corvanel::app {

// The services the menu reaches beyond the shared state. A null hook is passed over.
struct MenuHooks {
    std::function<void(bool on)> set_autostart;   // brings the autostart entry in line
    std::function<void()> check_for_updates;      // starts a check, unless an update is pending
    // Installs the pending update if it is still `version`.
    std::function<void(const std::string& version)> install_update;
    std::function<void()> show_main_window;
    std::function<void()> quit_stream_dock;       // ends the Stream Dock app on a thread of its own
    // Runs `quit` once the user agrees to quit, where something would be lost (edits the
    // program refused to save): it asks first, and may never run it. Null: quits at once.
    std::function<void(std::function<void()> quit)> ask_before_quit;
    // The rest of a quit, after the decks were told to go dark and sounds to stop: it
    // waits a moment for the decks, then ends the event loop with exit code 0.
    std::function<void()> finish_quit;
};

// Logs "Tray: {id}" and acts on the item: changes the shared state, saves the settings and
// signals the change; the quit item quits once ask_before_quit lets it. A switch is set to what its id says, whatever it shows by now. An id
// it doesn't know, or a profile item whose profile is gone, only leaves the log line. Call
// without holding the main lock.
void on_menu_event(core::Shared& shared, const MenuHooks& hooks, std::string_view id);

// The quit item: sets the shutting-down flag, bumps the redraw signal so every deck clears
// its keys and switches its screen off, stops every sound and hands over to finish_quit.
void start_quit(core::Shared& shared, const MenuHooks& hooks);

}  // namespace corvanel::app
