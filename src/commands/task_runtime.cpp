#include "commands/task_runtime.h"


#include "log/log.h"
#include "platform/base/job_threads.h"

namespace corvanel::commands {

namespace {

platform::JobThreads::Settings task_threads(std::size_t threads) {
    return {.name = "command task",
            .threads = threads,
            .keep_idle = false,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = std::nullopt,
            .spare_threads = 0,
            .clock = nullptr,
            .report = log::unexpected_error_logger("A page command")};
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t threads)
    : jobs_(std::make_unique<platform::JobThreads>(task_threads(threads))) {}

TaskRuntime::~TaskRuntime() {
    // The last task let go of the runtime: its own thread can't wait for itself, and ends
    // on its own once the task has returned.
    if (!jobs_->running_here()) jobs_->stop_and_join();
}

void TaskRuntime::spawn(std::function<void()> work) {
    // Refused once the runtime is stopping: the task is dropped, and the reply handle in it
    // answers for it.
    (void)jobs_->post(std::move(work));
}

TaskSpawner task_spawner(std::shared_ptr<TaskRuntime> runtime) {
    return [runtime = std::move(runtime)](std::function<void()> work) { runtime->spawn(std::move(work)); };
}

}  // namespace corvanel::commands
