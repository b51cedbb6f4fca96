#pragma once

// The keyboard and mouse recorder: while a recording runs it watches the whole desktop's
// input (leaving out what programs inject and what goes to this program's own windows),
// and when it stops it turns what it saw into hotkey, click, scroll and wait steps.
// One recording at most runs in the process.

#include <chrono>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "core/shared.h"
#include "profiles/records.h"

namespace corvanel::actions {

struct RecordedEvent {
    struct Key {
        bool down = true;
        std::uint16_t vk = 0;
    };
    struct Button {
        int which = 0;  // 0 left, 1 right, 2 middle
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    struct Wheel {
        std::int32_t notches = 0;
    };
    std::chrono::steady_clock::time_point time;
    std::variant<Key, Button, Wheel> what;
};

// Starts a recording unless one runs (then nothing changes). Fails when the desktop won't
// let the program watch its input; no recording runs then.
tl::expected<void, std::string> record_start(core::Shared& shared);

// Ends the recording when one runs and gives the steps made of what it saw, emptying the
// list of events.
std::vector<profiles::Action> stop_recording();

// The editor's stop: the steps as a JSON array in the editor's compact form.
std::string record_stop();

// The steps the events make: chords of held modifiers and keys (chords less than 400 ms
// apart go into one step), clicks, scrolls (notches less than 300 ms apart summed), and a
// wait before a step that comes 125 ms or more after the one before.
std::vector<profiles::Action> steps_from_events(const std::vector<RecordedEvent>& events);

// Whether input that programs inject is recorded too. Off in the program; the session
// tests turn it on, since every input of a headless X server is injected.
void record_injected_input(bool record);

}  // namespace corvanel::actions
