#pragma once

// The whole program without its window: start-up, the decks with every service they use,
// and quitting when asked to.

#include <memory>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/fonts.h"
#include "platform/hid.h"
#include "platform/known_folders.h"
#include "platform/quit_signals.h"
#include "platform/session_state.h"

namespace corvanel::app {

// The operating-system services the program runs on; main builds the real ones.
struct ProgramServices {
    std::shared_ptr<const platform::KnownFolders> folders;
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<const platform::FontCatalog> fonts;
    std::shared_ptr<platform::HidBackend> hid;  // the decks plugged into this computer
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::IdleTimeSource> idle;
    std::shared_ptr<platform::LockStateSource> lock;
    std::shared_ptr<platform::QuitSignals> quit;
};

// Names the deck models to simulate beside the real decks, as a comma-separated list of
// model ids (see devices/sim/simulated_decks.h). Unset or empty: no simulated deck.
inline constexpr const char* kSimulatedDecksVariable = "CORVANEL_SIMULATED_DECKS";

// Starts up, drives the decks until a request to quit arrives, then quits as the menu's
// Quit does: every deck is cleared and dark before it returns. Gives the exit code: 0, or
// 1 when start-up failed (its sentence then goes to standard error).
int run_program(const ProgramServices& services);

}  // namespace corvanel::app
