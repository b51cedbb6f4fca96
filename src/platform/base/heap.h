#pragma once

// How the C library's allocator holds memory in a program that stays resident all day.

namespace corvanel::platform {

// One allocation arena for every thread, and free memory at the top of the heap given back
// once it passes 64 KiB. The program's threads mostly sleep; a separate arena per thread
// would each keep what it once used. Call before the program starts threads of its own.
void keep_heap_compact();

}  // namespace corvanel::platform
