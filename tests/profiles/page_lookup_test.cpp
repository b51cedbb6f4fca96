#include "profiles/page_lookup.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvanel::profiles {
namespace {

// Pages from a compact description: each entry a name, folder pages marked with a
// leading '+' (which is not part of the name).
std::vector<Page> pages_of(std::initializer_list<std::string_view> names) {
    std::vector<Page> pages;
    for (auto name : names) {
        Page page;
        page.folder = name.starts_with('+');
        page.name = std::string(page.folder ? name.substr(1) : name);
        pages.push_back(std::move(page));
    }
    return pages;
}

struct Case {
    std::vector<Page> pages;
    std::uint64_t current;
    std::string target;
    std::uint64_t expected;
};

TEST(FindPageIndex, StepsPassOverFoldersAndNamesMatchInAsciiCaseOnly) {
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();  // 3 divides huge
    const auto three = pages_of({"A", "B", "C"});
    const std::vector<Case> cases = {
        // Steps wrap around.
        {three, 2, "next", 0},
        {three, 0, "previous", 2},
        {three, 1, "next", 2},
        {three, 1, "previous", 0},
        // Folder pages are passed over.
        {pages_of({"A", "+F", "C"}), 0, "next", 2},
        {pages_of({"A", "+F", "C"}), 0, "previous", 2},
        {pages_of({"A", "+F", "+G", "D"}), 3, "next", 0},
        // Nothing but folders besides the current page: no change.
        {pages_of({"A", "+F", "+G"}), 0, "next", 0},
        {pages_of({"A", "+F", "+G"}), 0, "previous", 0},
        // One page or none: current, for steps and names alike.
        {pages_of({"A"}), 0, "next", 0},
        {pages_of({"A"}), 0, "previous", 0},
        {{}, 4, "next", 4},
        {{}, 4, "previous", 4},
        {{}, 4, "A", 4},
        // A current page beyond the last counts modulo the number of pages.
        {three, 7, "next", 2},
        {three, 7, "previous", 0},
        {three, 7, "Nothing", 7},
        // However large current is, nothing overflows.
        {three, huge, "next", 1},
        {three, huge, "previous", 2},
        {pages_of({"A", "B"}), huge, "next", 0},
        {pages_of({"A", "B"}), huge - 1, "previous", 1},
        // Names: the first match, ASCII letters in any case, every other byte exact.
        {pages_of({"Work", "WORK"}), 0, "wOrK", 0},
        {pages_of({"Caf\u00C9"}), 3, "caf\u00E9", 3},
        {pages_of({"Caf\u00C9"}), 3, "CAF\u00C9", 0},
        {pages_of({"Main"}), 3, "Main ", 3},
        {pages_of({"A", "+Folder"}), 0, "folder", 1},
        // Step words only in lower case; otherwise they are names.
        {pages_of({"A", "next", "C"}), 0, "Next", 1},
        {pages_of({"A", "+next", "C"}), 0, "next", 2},
        {three, 0, "NEXT", 0},
        {three, 0, "back", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_page_index(c.pages, c.current, c.target), c.expected)
            << "pages " << c.pages.size() << ", current " << c.current << ", target \"" << c.target << '"';
    }
}

}  // namespace
}  // namespace corvanel::profiles
