#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "profiles/records.h"

namespace corvanel::profiles {

// The page a page or layer action's target names, given the page shown now (`current`,
// which may lie beyond the last page).
//
// "next" and "previous" (exactly, in lower case) step through the pages from current,
// wrapping around and passing over folder pages. Any other target is a page name, matched
// from the first page on with ASCII letters compared without case and every other byte
// exactly; folder pages are found too. When nothing is found the result is `current`.
// Never allocates or fails.
std::uint64_t find_page_index(std::span<const Page> pages, std::uint64_t current, std::string_view target);

}  // namespace corvanel::profiles
