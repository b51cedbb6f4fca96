#pragma once

// A counting operator new over malloc for a benchmark program: every C++ allocation goes
// through it, so a benchmark can read the heap held now and the most held since it last
// reset the mark. Include it in one file of a benchmark program only.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace corvanel::bench {

inline std::atomic<long long> heap_held{0};
inline std::atomic<long long> heap_high{0};

// What a block takes from the heap: what it can hold and glibc's header before it.
inline long long block_size(void* p) {
    return static_cast<long long>(malloc_usable_size(p) + sizeof(std::size_t));
}

inline void note_alloc(void* p) {
    if (p == nullptr) return;
    const long long now = heap_held += block_size(p);
    long long seen = heap_high.load();
    while (now > seen && !heap_high.compare_exchange_weak(seen, now)) {
    }
}

// A mark on the heap: from it, the most held at once and what is held now, over what was
// held when it was made.
class HeapMark {
public:
    HeapMark() : base_(heap_held.load()) { heap_high = base_; }
    long long peak() const { return heap_high.load() - base_; }
    long long kept() const { return heap_held.load() - base_; }

private:
    long long base_;
};

}  // namespace corvanel::bench

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);  // NOLINT: paired with free below
    if (p == nullptr) throw std::bad_alloc();
    corvanel::bench::note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr) corvanel::bench::heap_held -= corvanel::bench::block_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
