#include "platform/base/thread_name.h"

#include <pthread.h>

namespace corvanel::platform {

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 bytes and the terminating zero; a longer name is refused whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace corvanel::platform
