#include "commands/task_runtime.h"

#include <boost/asio/post.hpp>
#include <thread>

#include "platform/base/thread_name.h"
#include "platform/base/thread_pool.h"

namespace corvanel::commands {

struct TaskRuntime::Pool {
    explicit Pool(std::size_t threads) : pool(threads, "command task") {}
    platform::NamedThreadPool pool;
};

TaskRuntime::TaskRuntime(std::size_t threads) : pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

TaskRuntime::~TaskRuntime() {
    pool_->pool.stop();
    if (pool_->pool.get_executor().running_in_this_thread()) {
        // The last task let go of the runtime: a pool thread can't join itself, and the
        // pool must outlive the task that is still returning into it, so another thread
        // waits for the pool and frees it.
        platform::named_thread("task pool end", [pool = std::move(pool_)] { pool->pool.join(); }).detach();
        return;
    }
    pool_->pool.join();
}

void TaskRuntime::spawn(std::function<void()> work) { boost::asio::post(pool_->pool.get_executor(), std::move(work)); }

TaskSpawner task_spawner(std::shared_ptr<TaskRuntime> runtime) {
    return [runtime = std::move(runtime)](std::function<void()> work) { runtime->spawn(std::move(work)); };
}

}  // namespace corvanel::commands
