#pragma once

// The most heap memory a piece of code held at once, as the address sanitizer's allocator
// sees it. Regression tests of hostile inputs bound what an input may cost with it; in a
// build without the sanitizer it measures nothing and available() is false.

#include <cstddef>
#include <cstdint>

namespace corvanel::testing {

class AllocationMeter {
public:
    // Starts measuring from what is held now.
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    static bool available();
    // The most bytes held at once since the meter started, beyond what was held then.
    std::size_t peak() const;
    // Every byte allocated since the meter started, however soon it was freed: what work
    // done again and again shows as.
    std::uint64_t total() const;
};

}  // namespace corvanel::testing
