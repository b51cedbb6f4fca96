/*
 * Finds the page a target names, either by stepping from the current page or by scanning the names
 * in order.
 */
#include "profiles/page_lookup.h"

#include "base/ascii_text.h"

namespace corvanel::profiles {

std::uint64_t find_page_index(std::span<const Page> pages, std::uint64_t current, std::string_view target) {
    const bool next = target == "next";
    if (next || target == "previous") {
        const std::uint64_t m = pages.empty() ? 1 : pages.size();
        // Going back one page is going forward m - 1, which avoids unsigned underflow: with 5
        // pages, previous from 0 gives (0 + 4) % 5 = 4.
        const std::uint64_t step = next ? 1 : m - 1;
        // Starting from current reduced modulo m keeps every sum below 2m, whatever current is.
        std::uint64_t candidate = current % m;
        for (std::uint64_t k = 1; k < m; ++k) {
            candidate = (candidate + step) % m;
            if (!pages[candidate].folder) return candidate;
        }
        return current;
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (base::equal_ascii_no_case(pages[i].name, target)) return i;
    }
    return current;
}

}  // namespace corvanel::profiles
