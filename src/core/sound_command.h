#pragma once

// What the sound thread is told to do. Key presses, the release of a hold-mode sound key
// and the quit item send these; the thread's own output streams send OutputFailed.

#include <string>
#include <variant>

#include "profiles/records.h"

namespace corvanel::core {

struct SoundCommandKinds {
    // Play a sound key's file as the key says.
    struct Play {
        profiles::SoundKey key;
        bool operator==(const Play&) const = default;
    };
    // Stop the sounds playing from this file (the text as the key holds it).
    struct Stop {
        std::string file;
        bool operator==(const Stop&) const = default;
    };
    // Stop every sound.
    struct StopAll {
        bool operator==(const StopAll&) const = default;
    };
    // An output stream failed; the empty id stands for the default output device.
    struct OutputFailed {
        std::string endpoint;
        bool operator==(const OutputFailed&) const = default;
    };
};

struct SoundCommand : SoundCommandKinds,
                      std::variant<SoundCommandKinds::Play, SoundCommandKinds::Stop,
                                   SoundCommandKinds::StopAll, SoundCommandKinds::OutputFailed> {
    using variant::variant;
    bool operator==(const SoundCommand& o) const { return as_variant() == o.as_variant(); }
    const variant& as_variant() const { return *this; }
};

}  // namespace corvanel::core
