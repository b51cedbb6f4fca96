/*
 * Runs each spawned function on a thread pool of at least one thread; a spawner shares ownership
 * of its runtime, so the pool outlives it.
 */
#include "editor/task_runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvanel::editor {

struct TaskRuntime::Pool {
    explicit Pool(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
};

TaskRuntime::TaskRuntime(std::size_t threads) : pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

TaskRuntime::~TaskRuntime() {
    // Work still queued is dropped here; join() then waits for what is already running.
    pool_->pool.stop();
    pool_->pool.join();
}

void TaskRuntime::spawn(std::function<void()> work) { boost::asio::post(pool_->pool, std::move(work)); }

TaskSpawner task_spawner(std::shared_ptr<TaskRuntime> runtime) {
    return [runtime = std::move(runtime)](std::function<void()> work) { runtime->spawn(std::move(work)); };
}

}  // namespace corvanel::editor
