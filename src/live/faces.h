#pragma once

// What a live key shows right now. `live_key_face` first marks the data sources the key
// needs as wanted (so the samplers keep them fresh), then builds the face from whatever
// the live state holds at that moment; it never waits for a sample.
//
// Built so far: page numbers, clocks, counters, clip slots and sound keys (their title;
// their progress comes with the sound player). Every other kind draws the empty face
// until its data source lands.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared.h"
#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::live {

// The face of a key with `action` (null: none) on page `page` of `page_count`. Never fails.
render::KeyFace live_key_face(core::Shared& shared, const profiles::Action* action, std::size_t page,
                              std::size_t page_count);

// Moves the wanted-until stamps of the sources a key of `action` shows to now + 3 s.
void stamp_demand(core::Shared& shared, const profiles::Action& action);

// The first `n` characters of `text`, never splitting one.
std::string take_chars(std::string_view text, std::size_t n);

// The first line that isn't empty once white space is trimmed from both ends, trimmed.
std::optional<std::string> first_text_line(std::string_view text);

}  // namespace corvanel::live
