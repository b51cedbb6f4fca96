#pragma once

// What the action worker does with each job: `run_simple_action` picks the family of
// desktop actions a kind belongs to and lets it run the action. Each family (keys and
// text, programs and files, windows, mouse, audio, Voicemeeter) is one implementation of
// `ActionFamily`; until a family's backend exists, its kinds fail with one plain sentence.

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "profiles/records.h"

namespace corvanel::actions {

using ActionResult = tl::expected<void, std::string>;

class ActionFamily {
public:
    virtual ~ActionFamily() = default;
    // Runs one action of the family's kinds; success or one sentence for the log.
    virtual ActionResult run(const profiles::Action& action) = 0;
};

struct ActionFamilies {
    std::shared_ptr<ActionFamily> keys;         // hotkey, text, media, nowPlaying
    std::shared_ptr<ActionFamily> programs;     // website, app, open, run, kill
    std::shared_ptr<ActionFamily> windows;      // window
    std::shared_ptr<ActionFamily> mouse;        // click, scroll
    std::shared_ptr<ActionFamily> audio;        // audioOutput, audioInput, micMute, pushToTalk, volume
    std::shared_ptr<ActionFamily> voicemeeter;  // voicemeeter
};

// The families as far as they are built: every family whose backend isn't there yet
// fails each of its kinds with a sentence that says so.
ActionFamilies built_families();

// Runs one job on the worker: a family's kind through its family, `unsupported` fails
// with "{from} isn't supported yet", and every kind that only draws a key or that the
// deck handles itself does nothing and succeeds.
ActionResult run_simple_action(const ActionFamilies& families, const profiles::Action& action);

}  // namespace corvanel::actions
