#pragma once

// How the C library's allocator holds memory in a program that stays resident all day.

namespace corvanel::platform {

// At most `arenas` allocation arenas shared by every thread, and free memory at the top of
// a heap given back once it passes 64 KiB. The program's threads mostly sleep; a separate
// arena per thread would each keep what it once used. The resident program keeps one per
// drawing thread it may run (four), so pictures composed side by side don't queue on one
// arena's lock; the SVG helper keeps one, since each arena counts against its address
// space. Call before the program starts threads of its own.
void keep_heap_compact(int arenas = 1);

}  // namespace corvanel::platform
