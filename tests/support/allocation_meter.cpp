/*
 * Counts the heap bytes the whole process allocates while a meter lives, through hooks in
 * AddressSanitizer's allocator. The first meter or availability check installs the hooks, which
 * then stay and ignore calls while no meter lives. Meters share one set of counters, zeroed by
 * each new meter. Without the sanitizer both figures stay zero, and available() tells the cases
 * apart.
 */
#include "allocation_meter.h"

#include <atomic>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANEL_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANEL_HAVE_ASAN 1
#endif

#ifdef CORVANEL_HAVE_ASAN
// The sanitizer allocator's own interface (declared here: g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace corvanel::testing {
namespace {

// Signed, since freeing a block allocated before counting began can take it below zero.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> high{0};
std::atomic<std::uint64_t> allocated_total{0};
std::atomic<int> meters{0};

#ifdef CORVANEL_HAVE_ASAN
void on_malloc(const volatile void*, std::size_t size) {
    if (meters.load(std::memory_order_relaxed) == 0) return;
    allocated_total.fetch_add(size);
    const std::int64_t now = held.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t seen = high.load();
    // A failed exchange reloads `seen`, so the loop ends once another thread has recorded a peak
    // as high. With 100 held and a peak of 120, allocating 50 raises the peak to 150.
    while (now > seen && !high.compare_exchange_weak(seen, now)) {
    }
}

void on_free(const volatile void* p) {
    if (meters.load(std::memory_order_relaxed) == 0 || p == nullptr) return;
    held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

bool install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}
#else
bool install() {
    return false;
}
#endif

}  // namespace

AllocationMeter::AllocationMeter() {
    install();
    held = 0;
    high = 0;
    allocated_total = 0;
    // Raised last: with no other meter alive, the hooks count nothing until the counters are
    // zeroed.
    ++meters;
}

AllocationMeter::~AllocationMeter() {
    --meters;
}

bool AllocationMeter::available() {
    return install();
}

std::size_t AllocationMeter::peak() const {
    return static_cast<std::size_t>(high.load());
}

std::uint64_t AllocationMeter::total() const {
    return allocated_total.load();
}

}  // namespace corvanel::testing
