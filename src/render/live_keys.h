#pragma once

// Which keys of a page are live keys (keys that show changing data and are redrawn when
// their face changes), comparing faces, and the "HH:MM" text time triggers compare.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "profiles/records.h"
#include "render/key_face.h"

namespace corvanel::render {

// True when the two faces would draw the same: texts byte for byte, graphs point for point
// (a NaN anywhere makes them differ, 0 equals -0), the same picture object or equal
// pixels, the same colours, meter level and dimming.
bool key_face_eq(const KeyFace& a, const KeyFace& b);

// True for the action kinds whose keys show live data and are refreshed as live keys.
bool is_live_kind(const profiles::Action& action);

// Pages and positions whose key shows its second state.
using ToggleSet = std::set<std::pair<std::size_t, std::uint64_t>>;

// The key acting at `position` of `page`: its second state when it has one and that state
// is on, else the key itself; null when the page holds no key there.
const profiles::Key* toggled_key(const profiles::Page& page, std::size_t page_index, const ToggleSet& toggled,
                                 std::uint64_t position);

struct LiveKey {
    std::uint64_t position = 0;
    profiles::Action action;
};

// A walk over the live keys of one page in ascending position order. The page and the
// toggle set must outlive the walk; the caller holds whatever lock guards them.
struct LiveKeyWalk {
    const profiles::Page* page = nullptr;  // null: nothing to walk
    std::size_t page_index = 0;
    const ToggleSet* toggled = nullptr;
    std::size_t screen_keys = 0;  // positions at and beyond this have no screen
    profiles::KeyMap::const_iterator at{};
    bool started = false;
};

// The next live key of the walk (position and a copy of its action), or none at the end.
std::optional<LiveKey> next_live_key(LiveKeyWalk& walk);

// "HH:MM" of an hour and a minute text, each an unsigned 8-bit decimal number with an
// optional leading "+", written with at least two digits; none when either doesn't read.
std::optional<std::string> format_time_of_day(std::string_view hour, std::string_view minute);

}  // namespace corvanel::render
