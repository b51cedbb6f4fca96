#pragma once

// What the deck tasks need from the rest of the program. The deck layer sits below the
// action executor, the live faces, the OBS link and the editor, so it reaches them only
// through these interfaces; start-up wires the real implementations, tests record calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/hid/hid.h"
#include "platform/session/session_state.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::render {
class AppIconCache;
class FontCache;
}

namespace corvanel::devices::detail {
class DrawingPool;
}

namespace corvanel::devices {

// Runs the actions a deck hands on (everything but pages, layers, profiles, brightness and
// its own step lists). Never reports failure: failures end in the log.
class DeckActions {
public:
    virtual ~DeckActions() = default;
    virtual void run_action(profiles::Action action) = 0;
    // The release of a hold-mode sound key: stop the sound playing from `file`.
    virtual void stop_sound(std::string file) = 0;
};

// Builds what a key shows right now from live data. `action` null for a key without one.
class KeyFaces {
public:
    virtual ~KeyFaces() = default;
    virtual render::KeyFace live_key_face(const profiles::Action* action, std::size_t page,
                                          std::size_t page_count) = 0;
};

// What a deck task reads of the OBS link.
struct ObsSnapshot {
    bool recording = false;
    bool streaming = false;
    std::string scene;  // the program scene's name, empty when none is known
    bool operator==(const ObsSnapshot&) const = default;
};

class DeckObs {
public:
    virtual ~DeckObs() = default;
    // The state of the connection called `name` (exactly), or none when there is no such
    // connection or it isn't connected.
    virtual std::optional<ObsSnapshot> snapshot(const std::string& name) = 0;
    // Whether the connection called `name` exists, is connected and shows its recording
    // (`record` true) or its stream (`record` false) as active.
    virtual bool output_active(const std::string& name, bool record) = 0;
};

// The editor window, for the set-up guide's test of a deck.
class DeckEditorEvents {
public:
    virtual ~DeckEditorEvents() = default;
    // Sends "deck-press" with the payload [code,state]. A failure is ignored.
    virtual void emit_deck_press(std::uint8_t code, std::uint8_t state) = 0;
};

// The desktop session as the sleep rules see it.
class SessionState {
public:
    virtual ~SessionState() = default;
    // Milliseconds since the last keyboard or mouse input anywhere on the computer, as the
    // session last told them; none when that can't be told (counts as no idle time). Never
    // waits for the session: an answer that isn't fresh only bounds the idle time from above,
    // and has a new one asked for.
    virtual std::optional<platform::IdleTime> idle_time() = 0;
    // Bumps the shared tick signal once a fresh idle time is there (at once when it is now).
    virtual void tell_when_fresh() {}
    // True while the session is locked, as the session last told it; false when that can't
    // be told. Never waits for the session.
    virtual bool locked() = 0;
    // Whether every change of the lock state bumps the shared tick signal; otherwise a deck
    // that sleeps while the session is locked asks every second.
    virtual bool tells_lock_changes() { return false; }
    // How many times the system has resumed from sleep so far; each resume bumps the shared
    // tick signal.
    virtual std::uint64_t resumes() { return 0; }
};

// Everything the deck runtime is started with.
struct DeckServices {
    std::shared_ptr<platform::HidBackend> hid;
    std::shared_ptr<platform::Clock> clock;
    // The threads the key pictures are composed on; none: a pool of the watch's own. A test
    // gives one of its own, and stops and joins it at its end.
    std::shared_ptr<detail::DrawingPool> drawing;
    // How long a key's composition waits for the files, fonts and icons it needs; none: the
    // short wait a press's look allows. A test of compositions that take long gives a long one.
    std::optional<std::chrono::nanoseconds> key_load_wait;
    std::shared_ptr<SessionState> session;
    std::shared_ptr<DeckActions> actions;
    std::shared_ptr<KeyFaces> faces;
    std::shared_ptr<DeckObs> obs;
    std::shared_ptr<DeckEditorEvents> editor;
    // Fonts for key titles; null draws keys without text.
    std::shared_ptr<render::FontCache> fonts;
    // Program icons; none: the process's own, from the desktop's icon themes. A test gives
    // icons of its own, so that it doesn't hang on the machine's themes.
    std::shared_ptr<render::AppIconCache> app_icons;
};

}  // namespace corvanel::devices
