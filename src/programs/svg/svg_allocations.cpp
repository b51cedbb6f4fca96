#include "svg_allocations.h"

#include <atomic>
#include <cstddef>

#include "platform/process/helper_process.h"

namespace {
std::atomic<bool> failed{false};

[[maybe_unused]] void note(const void* p, std::size_t size) {
    if (p == nullptr && size != 0) failed.store(true, std::memory_order_relaxed);
}
}  // namespace

namespace corvanel::svg_helper {

bool allocation_failed_since_last_asked() {
    return failed.exchange(false, std::memory_order_relaxed);
}

}  // namespace corvanel::svg_helper

// This program's malloc, calloc and realloc, which every library it loads calls: the C
// library's own, noting each that fails. Only where the address-space limit holds: the
// sanitizers bring an allocator of their own.
#if CORVANEL_ADDRESS_SPACE_LIMIT_POSSIBLE
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    note(p, size);
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    note(p, count == 0 ? 0 : 1);
    return p;
}
void* realloc(void* old, std::size_t size) {
    void* p = __libc_realloc(old, size);
    note(p, size);
    return p;
}
}
#endif
