#include "platform/base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace corvanel::platform {

void name_this_thread(std::string_view name) {
    std::array<char, 16> cut{};
    const std::size_t n = std::min(name.size(), cut.size() - 1);
    std::copy_n(name.data(), n, cut.data());
    (void)pthread_setname_np(pthread_self(), cut.data());
}

}  // namespace corvanel::platform
