#pragma once

// The runtime task commands run on: a few threads of their own, so a task that waits (a
// drawing, an import, a sound-system listing) never holds up the window or the decks. The
// threads start with the tasks and end when none is left.

#include <cstddef>
#include <memory>

#include "commands/context.h"

namespace corvanel::platform {
class JobThreads;
}

namespace corvanel::commands {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t threads);
    // Waits for the tasks that run; tasks not yet started are dropped. May be run by the
    // last task holding the runtime, which then waits for nothing: the threads end on
    // their own once their tasks have returned.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> work);

private:
    std::unique_ptr<platform::JobThreads> jobs_;
};

// A spawner onto `runtime`, which it keeps alive.
TaskSpawner task_spawner(std::shared_ptr<TaskRuntime> runtime);

}  // namespace corvanel::commands
