#include "platform/base/thread_pool.h"

#include "platform/base/thread_name.h"

namespace corvanel::platform {

NamedThreadPool::NamedThreadPool(std::size_t threads, const std::string& name) {
    threads_.reserve(threads == 0 ? 1 : threads);
    for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        threads_.emplace_back([this, name] {
            name_this_thread(name);
            io_.run();
        });
    }
}

NamedThreadPool::~NamedThreadPool() {
    stop();
    join();
}

void NamedThreadPool::stop() {
    work_.reset();
    io_.stop();
}

void NamedThreadPool::join() {
    // Without the guard the loop ends once the jobs posted are done (at once after a stop).
    work_.reset();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace corvanel::platform
