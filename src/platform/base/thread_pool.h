#pragma once

// A few threads running one event loop, each named as it starts (what `asio::thread_pool`
// does, whose threads would carry the process's name).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::platform {

class NamedThreadPool {
public:
    using executor_type = boost::asio::io_context::executor_type;

    // Starts `threads` threads (at least one), each called `name`.
    NamedThreadPool(std::size_t threads, const std::string& name);
    // Stops and joins; never from one of the pool's own threads.
    ~NamedThreadPool();
    NamedThreadPool(const NamedThreadPool&) = delete;
    NamedThreadPool& operator=(const NamedThreadPool&) = delete;

    executor_type get_executor() { return io_.get_executor(); }
    // Ends the loop: the threads finish the job in hand, jobs not started are dropped.
    void stop();
    // Waits for the jobs posted to be done (none after a stop) and the threads to end.
    void join();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace corvanel::platform
