#pragma once

// The name a thread shows in the process's thread list (/proc/<pid>/task/*/comm, ps, gdb).

#include <string>

namespace corvanel::platform {

// Names the calling thread; a name longer than 15 bytes is cut there.
void name_this_thread(const std::string& name);

}  // namespace corvanel::platform
