#include "platform/base/thread_pool.h"

#include "platform/base/thread_name.h"

namespace corvanel::platform {

NamedThreadPool::NamedThreadPool(std::size_t threads, const std::string& name) {
    const std::size_t count = threads == 0 ? 1 : threads;
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) threads_.push_back(named_thread(name, [this] { io_.run(); }));
    } catch (...) {
        // A thread the system would not start: those started end before the failure is
        // passed on (a joinable thread left behind would end the process).
        stop();
        join();
        throw;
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
