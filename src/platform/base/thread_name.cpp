#include "platform/base/thread_name.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace corvanel::platform {

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 bytes and the terminating zero; a longer name is refused whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::size_t usable_processors() {
    // A set large enough for any machine this runs on; the kernel refuses one smaller than its own.
    for (int size = 1024; size <= 1 << 16; size *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(size), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set.get()) == 0)
            return std::max<std::size_t>(static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get())), 1);
        if (errno != EINVAL) break;
    }
    return std::max<unsigned>(std::thread::hardware_concurrency(), 1);
}

}  // namespace corvanel::platform
