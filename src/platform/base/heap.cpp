/*
 * Tunes glibc's malloc for the whole process, ignoring refusals.
 */
#include "platform/base/heap.h"

#include <malloc.h>

namespace corvanel::platform {

// Setting the trim threshold also stops glibc from raising it itself.
void keep_heap_compact(int arenas) {
    (void)mallopt(M_ARENA_MAX, arenas);
    (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024);
}

}  // namespace corvanel::platform
