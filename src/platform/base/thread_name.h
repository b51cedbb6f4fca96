#pragma once

// The name a thread shows in process listings (/proc/<pid>/task/*/comm, top, gdb).

#include <string_view>

namespace corvanel::platform {

// Names the calling thread; Linux keeps at most 15 bytes of it.
void name_this_thread(std::string_view name);

}  // namespace corvanel::platform
